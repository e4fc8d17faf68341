/*
 * Checks both read-only views of an archive against fixtures written to a temporary folder. The
 * description is compared with literal text, line by line. The export is checked by comparing the
 * whole output folder, names and bytes together, with a map, so a missing, extra or misnamed file
 * fails as surely as a wrong byte. Each test builds its own folder and parser, so none depends on
 * another or on their order.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "archive/qvr_file_parser.h"
#include "testing/archive_tools.h"
#include "testing/temp_dir.h"

namespace morvik::archive {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every regular file directly in `dir` with its content; anything else is reported as a path.
std::map<std::string, std::string> folder_content(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // The walk enters subfolders and the key is the path below dir, so a file that landed in a
  // subfolder appears under its full relative path, next to an entry for the folder itself.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    files[rel] = e.is_regular_file() ? testing::read_file(e.path()) : "<not a file>";
  }
  return files;
}

// The text starts right after the opening parenthesis, as a line break there would become an empty
// first line. Two tests share it, so the all_kinds and meta_only fixtures have to carry the same
// meta values.
const char* const META_AND_HEADER = R"(=== Archive Meta Information ===
Signature: sig-1
Platform: qvr34/QVR3400/evk (rev: B1)
MPR Start: 0x00001000
MPR Size: 0x00002000
MPR Lock Size: 0x00000400
OTA: 1
SDK Version: 2.3.4
Secure Debug: 2
Secure Boot: 3

=== Script Commands ===
)";

// getline drops the last empty line after a trailing "\n\n"; it is added back below.
const char* const ALL_KINDS_COMMANDS = R"(Command 0: loadFlash
  - Flash Load Command
  - Address: 0x00201000
  - Region Start: 0x00001000
  - Region Size: 0x00002000
  - Image Size: 16 bytes
  - Partition: app

Command 1: loadRram
  - RRAM Load Command
  - Address: 0x00010300
  - Region Start: 0x00000300
  - Region Size: 0x0000000A
  - Image Size: 10 bytes
  - Partition: boot loader

Command 2: loadFlashNvds
  - Flash NVDS Load Command
  - Region Start: 0x000FF000
  - Region Size: 0x00001000
  - Image Size: 10 bytes
  - Extra Info: nvds.cfg

Command 3: loadOtpNvds
  - OTP NVDS Load Command
  - Image Size: 3 bytes

Command 4: eraseRram
  - RRAM Erase Command
  - Base Address: 0x00000000
  - Region Start: 0x00000400
  - Region Size: 0x00000800

Command 5: eraseFlash
  - Flash Erase Command
  - Base Address: 0x00200000
  - Address: 0x00008000
  - Region Size: 0x00003000

Command 6: nvdsReadModWrite
  - NVDS Read/Modify/Write Command
  - Invert: True
  - NVDS Content Size: 3 bytes

Command 7: cmdExtend
  - Extended Command
  - Type: 7
  - Image Size: 3 bytes
  - Extra Info: cfg

Command 8: None

Command 9: loadFlash
  - Flash Load Command
  - Address: 0x00005000
  - Region Start: 0x00005000
  - Region Size: 0x00001000
  - Image Size: 4 bytes
  - Partition: second

Command 10: loadFlash
  - Flash Load Command
  - Address: 0x00000000
  - Region Start: 0x00000000
  - Region Size: 0x00000000
  - Image Size: 0 bytes
  - Partition: bare

Command 11: loadRram
  - RRAM Load Command
  - Address: 0x00000000
  - Region Start: 0x00000000
  - Region Size: 0x00000000
  - Image Size: 0 bytes
  - Partition: bare-rram

Command 12: loadFlash
  - Flash Load Command
  - Address: 0x00200000
  - Region Start: 0x00003000
  - Region Size: 0x00001000
  - Image Size: 0 bytes
  - Partition: 

Command 13: loadFlashNvds
  - Flash NVDS Load Command
  - Region Start: 0x00006000
  - Region Size: 0x00001000
  - Image Size: 1 bytes
  - Extra Info: 
)";

TEST(QvrDescription, EveryKindLineByLine) {
  TempDir dir;
  testing::make_qvr_fixture("all_kinds", dir / "a.qvr");
  const QvrFileParser parser(dir / "a.qvr");
  // The header text ends in a newline, so the first command begins a line of its own in the joined
  // string.
  std::vector<std::string> expected = lines_of(std::string(META_AND_HEADER) + ALL_KINDS_COMMANDS);
  expected.emplace_back();  // every command block ends in an empty line
  EXPECT_EQ(parser.get_all_info(), expected);
  EXPECT_EQ(parser.get_all_info(), expected);  // reading does not change anything
}

TEST(QvrDescription, ArchivesWithoutCommandsOrMeta) {
  TempDir dir;
  // No bytes at all are a valid protobuf message with every field at its default, so this file
  // parses.
  testing::write_file(dir / "empty.qvr", "");
  testing::make_qvr_fixture("meta_only", dir / "meta.qvr");
  testing::make_qvr_fixture("no_meta", dir / "no_meta.qvr");

  // The platform line is the format with four empty strings filled in, which leaves the two
  // slashes and "(rev: )".
  const std::vector<std::string> defaults = {
      "=== Archive Meta Information ===",
      "Signature: ",
      "Platform: // (rev: )",
      "MPR Start: 0x00000000",
      "MPR Size: 0x00000000",
      "MPR Lock Size: 0x00000000",
      "OTA: 0",
      "SDK Version: ",
      "Secure Debug: 0",
      "Secure Boot: 0",
      "",
      "=== Script Commands ===",
  };
  EXPECT_EQ(QvrFileParser(dir / "empty.qvr").get_all_info(), defaults);
  // Without commands the output stops at the script heading, with no empty line after it.
  EXPECT_EQ(QvrFileParser(dir / "meta.qvr").get_all_info(), lines_of(META_AND_HEADER));
  std::vector<std::string> no_meta = defaults;
  for (const char* line : {"Command 0: loadOtpNvds", "  - OTP NVDS Load Command", "  - Image Size: 3 bytes", ""}) {
    no_meta.emplace_back(line);
  }
  EXPECT_EQ(QvrFileParser(dir / "no_meta.qvr").get_all_info(), no_meta);

  // Nothing to export: the folder is still made.
  QvrFileParser(dir / "empty.qvr").export_binaries(dir / "out" / "nested");
  EXPECT_TRUE(fs::is_directory(dir / "out" / "nested"));
  EXPECT_TRUE(fs::is_empty(dir / "out" / "nested"));
}

TEST(QvrExport, NamesAndContentsOfEveryPayloadKind) {
  TempDir dir;
  testing::make_qvr_fixture("all_kinds", dir / "a.qvr");
  const QvrFileParser parser(dir / "a.qvr");
  std::string first(16, '\0');
  // Bytes 0 to 15, so the payload begins with a zero byte: an export that treated it as a C string
  // would write an empty file.
  for (int i = 0; i < 16; ++i) first[i] = static_cast<char>(i);
  // Erases (4, 5), the command without a member (8) and empty images (10 to 12) give no file;
  // the load names use the command's own address, not its region start.
  const std::map<std::string, std::string> expected = {
      {"000_loadFlash_addr_00201000_app.bin", first},     {"001_loadRram_addr_00010300_boot_loader.bin", "rram-image"},
      {"002_loadFlashNvds_nvds.cfg.bin", "nvds-flash"},   {"003_loadOtpNvds_otp_nvds.bin", "otp"},
      {"006_nvdsReadModWrite_nvds.bin", "\x01\x02\x03"},  {"007_cmdExtend_type_7_cfg.bin", "ext"},
      {"009_loadFlash_addr_00005000_second.bin", "kept"}, {"013_loadFlashNvds_.bin", "x"},
  };
  parser.export_binaries(dir / "out");
  EXPECT_EQ(folder_content(dir / "out"), expected);

  // A second export into the same folder replaces the contents; other files stay.
  testing::write_file(dir / "out" / "003_loadOtpNvds_otp_nvds.bin", "something longer than otp");
  testing::write_file(dir / "out" / "mine.txt", "keep");
  // The old content has 25 characters and the new one 3, so writing over it without cutting the
  // file would leave a visible tail.
  parser.export_binaries(dir / "out");
  std::map<std::string, std::string> again = expected;
  again["mine.txt"] = "keep";
  EXPECT_EQ(folder_content(dir / "out"), again);
}

TEST(QvrExport, HostileNamesStayInTheFolder) {
  TempDir dir;
  testing::make_qvr_fixture("hostile_names", dir / "a.qvr");
  // The target lies two levels down so that a name such as "../x", taken literally, would land in
  // deep, where the last check counts entries: ten files plus the folder out make 11.
  fs::create_directories(dir / "deep" / "out");
  // In the first eight rows below, the content put through clean_suffix gives the part of the name
  // between the kind and ".bin", so each row shows raw text and result side by side. Rows 001 and
  // 002 both clean to "a_b" and stay apart by their index.
  QvrFileParser(dir / "a.qvr").export_binaries(dir / "deep" / "out");
  const std::map<std::string, std::string> expected = {
      {"000_loadFlashNvds_.._x.bin", "../x"},
      {"001_loadFlashNvds_a_b.bin", "a/b"},
      {"002_loadFlashNvds_a_b.bin", "a\\b"},
      {"003_loadFlashNvds_t.bin", "\xc3\xa9t\xc3\xa9 \xe2\x86\x92 \xc3\xbc"},
      {"004_loadFlashNvds_...bin", ".."},
      {"005_loadFlashNvds_etc_passwd.bin", "/etc/passwd"},
      {"006_loadFlashNvds_a.bin", "  __a__  "},
      {"007_loadFlashNvds_ok-1.2_x.bin", "ok-1.2_x"},
      {"008_loadFlash_addr_00001234_.._.._up.bin", "L"},
      {"009_cmdExtend_type_3_.._.._win.bin", "E"},
  };
  EXPECT_EQ(folder_content(dir / "deep" / "out"), expected);
  // Nothing landed beside or above the folder.
  EXPECT_EQ(folder_content(dir / "deep").size(), expected.size() + 1);
}

TEST(QvrExport, IndexGrowsPastThreeDigits) {
  TempDir dir;
  testing::make_qvr_fixture("many_commands", dir / "a.qvr");
  QvrFileParser(dir / "a.qvr").export_binaries(dir / "out");
  // Index 1000 is the 1001st command, and the three-digit width pads but does not cut. The single
  // entry also shows that the commands before it gave no files.
  EXPECT_EQ(folder_content(dir / "out"),
            (std::map<std::string, std::string>{{"1000_loadOtpNvds_otp_nvds.bin", "last"}}));
}

TEST(QvrExport, EmptyFolderNameWritesIntoTheWorkingFolder) {
  TempDir dir;
  testing::make_qvr_fixture("no_meta", dir / "in.qvr");
  const QvrFileParser parser(dir / "in.qvr");
  fs::create_directories(dir / "work");
  {
    // The inner block limits the change of working folder to the export, which resolves its bare
    // file name against that folder.
    testing::ScopedCwd cwd(dir / "work");
    parser.export_binaries("");
  }
  EXPECT_EQ(folder_content(dir / "work"),
            (std::map<std::string, std::string>{{"000_loadOtpNvds_otp_nvds.bin", "otp"}}));
}

TEST(QvrExport, FolderThatCannotBeMadeIsAnOsError) {
  TempDir dir;
  testing::make_qvr_fixture("no_meta", dir / "in.qvr");
  testing::write_file(dir / "file", "x");
  const QvrFileParser parser(dir / "in.qvr");
  // The first path is itself a regular file and the second has one as its parent, so neither can
  // become a folder.
  for (const fs::path& out : {dir / "file", dir / "file" / "sub"}) {
    SCOPED_TRACE(out.string());
    EXPECT_THROW(parser.export_binaries(out), error::OsError);
  }
  // The failed calls must leave the file in the way as it was.
  EXPECT_EQ(testing::read_file(dir / "file"), "x");
}

}  // namespace
}  // namespace morvik::archive
