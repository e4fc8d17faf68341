/*
 * Checks the archive reader against files on disk, made from named fixtures or from protobuf bytes
 * spelled out by hand, and checks the bytes that save() writes back when an archive holds
 * undeclared fields. Query results are compared as whole vectors, so that script order, address
 * offset and stored values are covered together. Refusals are compared by exception type and text,
 * because DecodeError stands for bad contents and OsError for a path that cannot be read. Tests
 * that need files keep them in a TempDir of their own, and the table-driven ones rewrite one path
 * or take a fresh folder per case.
 */
#include "archive/qvr_file_parser.h"

#include <gtest/gtest.h>

#include "testing/archive_tools.h"
#include "testing/temp_dir.h"

namespace morvik::archive {
namespace {

using testing::TempDir;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(QvrSchema, RegisteredUnderItsNameWithoutPackage) {
  EXPECT_EQ(Archive::descriptor()->file()->name(), "archive/qvr_isp.proto");
  // An empty package puts the generated class in the global namespace, where the header's `using
  // ::Archive` finds it, and lets error texts name fields as 'Archive.meta' with no prefix.
  EXPECT_EQ(Archive::descriptor()->file()->package(), "");
  EXPECT_EQ(Archive::Command::descriptor()->full_name(), "Archive.Command");
  const auto* oneof = Archive::Command::descriptor()->FindOneofByName("cmdUnion");
  // Stops the test here when the oneof is missing, since the next line dereferences the pointer.
  ASSERT_NE(oneof, nullptr);
  EXPECT_EQ(oneof->field_count(), 8);
}

TEST(QvrFileParser, ReadsEveryKindAndAppliesTheFamilyOffset) {
  TempDir dir;
  testing::make_qvr_fixture("all_kinds", dir / "a.qvr");
  const QvrFileParser parser(dir / "a.qvr");

  EXPECT_EQ(parser.meta().platform().family(), "qvr34");
  // The queries below return ten of these commands: six flash loads, two RRAM loads and one erase
  // of each memory. The other four, the one without a member among them, must be passed over
  // silently.
  EXPECT_EQ(parser.archive().script_size(), 14);
  // Command 9 carries an RRAM load and then a flash load: the last member read wins.
  EXPECT_EQ(command_kind(parser.archive().script(9)), "loadFlash");
  EXPECT_EQ(command_kind(parser.archive().script(8)), std::nullopt);

  Bytes first(16);
  for (int i = 0; i < 16; ++i) first[i] = static_cast<std::uint8_t>(i);
  // The addresses include the family offset: 0x201000 is a stored 0x1000 plus 0x200000.
  const std::vector<FlashCommand> flash = {
      {first, 0x201000, 0x2000, "app"},
      {bytes("nvds-flash"), 0x2FF000, 0x1000, "nvds.cfg"},  // loadFlashNvds, in script order
      {bytes("kept"), 0x205000, 0x1000, "second"},
      {{}, 0x200000, 0, "bare"},  // no region: the offset alone
      {{}, 0x203000, 0x1000, ""},
      {bytes("x"), 0x206000, 0x1000, ""},
  };
  EXPECT_EQ(parser.get_flash_commands(), flash);
  const std::vector<RramCommand> rram = {{bytes("rram-image"), 0x300, "boot loader"}, {{}, 0, "bare-rram"}};
  EXPECT_EQ(parser.get_rram_commands(), rram);
  // The fields are size, address, base. The address 0x208000 is a stored 0x8000 plus the offset,
  // while the base 0x200000 is reported as stored and is not added to it.
  EXPECT_EQ(parser.get_erase_flash_commands(), (std::vector<EraseFlashCommand>{{0x3000, 0x208000, 0x200000}}));
  EXPECT_EQ(parser.get_erase_rram_commands(), (std::vector<EraseRramCommand>{{0x400, 0x800, 0}}));
}

TEST(QvrFileParser, OffsetOnlyForTheExactFamily) {
  struct Case {
    const char* family;
    std::int64_t offset;
  };
  // Near misses in case, trailing space, length and prefix all get 0, because the family is
  // compared as a whole string.
  const std::vector<Case> cases = {
      {"qvr34", 0x200000}, {"QVR34", 0}, {"qvr34 ", 0}, {"qvr3", 0}, {"xqvr34", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    TempDir dir;
    testing::make_qvr_fixture("flash_offset", dir / "a.qvr", c.family);
    const QvrFileParser parser(dir / "a.qvr");
    // The sum is kept in 64 bits: 0xFFFFF000 + 0x200000 leaves the 32-bit range.
    const std::vector<FlashCommand> flash = {{bytes("F"), 0x1000 + c.offset, 0x1000, "low"},
                                             {bytes("N"), 0xFFFFF000 + c.offset, 0x1000, "top"}};
    EXPECT_EQ(parser.get_flash_commands(), flash);
    // The stored erase address is 0, so the result is the offset itself. The RRAM queries below
    // expect the same values for every family.
    EXPECT_EQ(parser.get_erase_flash_commands(), (std::vector<EraseFlashCommand>{{0x1000, c.offset, 0}}));
    EXPECT_EQ(parser.get_rram_commands(), (std::vector<RramCommand>{{bytes("R"), 0x1000, "rram"}}));
    EXPECT_EQ(parser.get_erase_rram_commands(), (std::vector<EraseRramCommand>{{0x2000, 0x1000, 0}}));
  }
}

// Zero bytes are a valid protobuf encoding of a message with no fields set, so this parses, and
// meta() gives defaults.
TEST(QvrFileParser, EmptyFileIsAnEmptyArchive) {
  TempDir dir;
  testing::write_file(dir / "empty.qvr", "");
  const QvrFileParser parser(dir / "empty.qvr");
  EXPECT_EQ(parser.meta().platform().family(), "");
  EXPECT_TRUE(parser.get_flash_commands().empty());
  EXPECT_TRUE(parser.get_rram_commands().empty());
  EXPECT_TRUE(parser.get_erase_flash_commands().empty());
  EXPECT_TRUE(parser.get_erase_rram_commands().empty());
}

TEST(QvrFileParser, UndeclaredFieldsAreKeptAndWrittenBack) {
  // Field 100 (varint) at the top and field 9 inside a command: both unknown to the schema.
  const std::string data("\xa0\x06\x01\x12\x04\x48\x05\x22\x00", 9);
  // The explicit length 9 above keeps the final zero byte, at which a plain C string would end.
  // Neither 100 nor 9 is a declared number at its level, so the check for wrong wire types lets
  // both through.
  TempDir dir;
  testing::write_file(dir / "a.qvr", data);
  const QvrFileParser parser(dir / "a.qvr");
  EXPECT_EQ(parser.archive().script_size(), 1);
  EXPECT_EQ(command_kind(parser.archive().script(0)), "loadOtpNvds");
  parser.save(dir / "b.qvr");
  // Known fields are written first, then the undeclared ones, each message on its own.
  EXPECT_EQ(testing::read_file(dir / "b.qvr"), std::string("\x12\x04\x22\x00\x48\x05\xa0\x06\x01", 9));
}

TEST(QvrFileParser, MalformedBytesAreADecodeError) {
  struct Case {
    const char* name;
    std::string data;
    const char* detail;  // expected in the message after the path, or "" for none
  };
  using namespace std::string_literals;
  // The s suffix keeps embedded zero bytes. The wrong-type cases are well formed to the runtime,
  // which files the value as an unknown field; the recursive check afterwards refuses it. In the
  // image case the lengths 8, 6, 4 and 2 each wrap the next level, down to field 1 sent as varint
  // 5. The UTF-8 cases fail in the runtime, whose log message supplies the field name.
  const std::vector<Case> cases = {
      {"truncated length", "\x0a\x05\x0a\x01"s, ""},
      {"truncated varint", "\x0a\x02\x18\x80"s, ""},
      {"length past the end", "\x12\xff\xff\xff\xff\x0f"s, ""},
      {"wire type 6", "\x0e"s, ""},
      {"wire type 7", "\x0f"s, ""},
      {"end of group without a start", "\x0c"s, ""},
      {"group never closed", "\x1b\x08\x01"s, ""},
      {"field number 0", "\x00\x01"s, ""},
      {"meta as a varint", "\x08\x05"s, ": field 'Archive.meta' has the wrong wire type"},
      {"image as a varint, four levels down", "\x12\x08\x12\x06\x0a\x04\x0a\x02\x08\x05"s,
       ": field 'Archive.CmdOpenOcdLoadBase.image' has the wrong wire type"},
      {"region start as bytes", "\x12\x06\x12\x04\x0a\x02\x12\x00"s,
       ": field 'Archive.CmdOpenOcdLoadFlashBase.region_start' has the wrong wire type"},
      {"invalid UTF-8 in the signature", "\x0a\x03\x0a\x01\xff"s, "Archive.MetaInfo.signature"},
      {"invalid UTF-8 in a partition name", "\x12\x06\x12\x04\x1a\x02\xc3\x28"s,
       "Archive.CmdOpenOcdLoadFlash.extrainfo"},
  };
  TempDir dir;
  const std::string path = (dir / "bad.qvr").string();
  const std::string head = "Error parsing message with type 'Archive' from '" + path + "'";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, c.data);
    ::testing::internal::CaptureStderr();
    try {
      QvrFileParser parser(path);
      ADD_FAILURE() << "parsed";
    } catch (const DecodeError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.substr(0, head.size()), head);
      if (*c.detail) {
        EXPECT_NE(text.find(c.detail), std::string::npos) << text;
      } else {
        // Without a detail the text must be the bare head, so a runtime message appended to it
        // would fail the case.
        EXPECT_EQ(text, head);
      }
    }
    // The runtime's own complaint goes into the error, not onto the console.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(QvrFileParser, NoMoreCommandsOrUnknownFieldsThanARealArchiveHas) {
  // One empty command per 0x1000-byte erase unit of a 32-bit address space, the meta aside.
  const auto repeated = [](const std::string& head, std::string_view field, std::size_t times) {
    // Reserving the full size first avoids repeated reallocation over a million appends.
    std::string data = head;
    data.reserve(head.size() + field.size() * times);
    for (std::size_t i = 0; i < times; ++i) data += field;
    return data;
  };
  const std::string meta("\x0a\x00", 2);
  const std::string_view command("\x12\x00", 2);
  const std::string_view unknown("\x4a\x00", 2);  // field 9 of a command
  const std::string commands_refused = "more than 1048576 commands, more than a chip's storage could use";
  const std::string unknown_refused = "more than 1048576 fields that the archive format does not know";
  struct Case {
    const char* name;
    std::string data;
    std::string refusal;  // empty: it parses
  };
  // The limits are inclusive: 1048576 passes and one more is refused. In the last two cases the
  // length varints decode to 2097152 and 2097154, two bytes per unknown field, so the single
  // command spans exactly the rest of the file.
  const std::vector<Case> cases = {
      {"the most commands", repeated(meta, command, 1048576), ""},
      {"a command too many", repeated(meta, command, 1048577), commands_refused},
      {"a command too many without the meta", repeated("", command, 1048577), commands_refused},
      // One command of empty unknown fields; the length of two bytes is 2 * 1048576 + 2 bytes.
      {"the most unknown fields", repeated("\x12\x80\x80\x80\x01", unknown, 1048576), ""},
      {"an unknown field too many", repeated("\x12\x82\x80\x80\x01", unknown, 1048577), unknown_refused},
  };
  TempDir dir;
  const std::string path = (dir / "c.qvr").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, c.data);
    try {
      QvrFileParser parser(path);
      // Reaching this line means the archive was accepted, which is right only for cases with no
      // refusal text.
      EXPECT_EQ(c.refusal, "");
    } catch (const DecodeError& e) {
      // The count has to be reported even if the input was cut between two fields and the
      // shortened message parsed, which is why the constructor tests the counters before the parse
      // result.
      EXPECT_EQ(std::string(e.what()), "Error parsing message with type 'Archive' from '" + path + "': " + c.refusal);
    }
  }
}

TEST(QvrFileParser, UnreadablePathsAreAnOsError) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string missing = (dir / "missing.qvr").string();
  // The empty path is passed on as it is and reported as a missing file with empty quotes; a
  // folder gives its own error number, 21.
  const std::vector<Case> cases = {
      {missing, "[Errno 2] No such file or directory: '" + missing + "'"},
      {"", "[Errno 2] No such file or directory: ''"},
      {dir.path().string(), "[Errno 21] Is a directory: '" + dir.path().string() + "'"},
  };
  for (const Case& c : cases) {
    try {
      QvrFileParser parser(c.path);
      ADD_FAILURE() << c.path;
    } catch (const error::OsError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace morvik::archive
