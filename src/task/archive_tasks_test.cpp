// The six archive subcommands end to end through the built program: output archives read back
// by the independent reader, the logs of each run, exit codes and fail copies.
#include "task/archive_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/qvr_file_parser.h"
#include "testing/archive_tools.h"
#include "testing/morvikhost_run.h"
#include "testing/temp_dir.h"

namespace morvik::task {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::only_folder;
using testing::read_file;
using testing::ToolRun;

// All four append subcommands log this same start line. The completion line below is expected from
// each of them except the RRAM binary append.
constexpr const char* STARTED = "=== TaskQvrAppendBin Task Started ===";
constexpr const char* COMPLETED = "=== TaskQvrAppendBin Task Completed ===";

// Each test gets its own folder with a zero-byte archive to use as input and two payloads. The
// 5000-byte one is there to overflow a 0x1000 erasing region.
struct ArchiveRun : ::testing::Test {
  testing::TempDir dir;
  ArchiveRun() {
    testing::write_file(dir / "empty.qvr", "");
    testing::write_file(dir / "abc.bin", "abc");
    testing::write_file(dir / "5000.bin", std::string(5000, '\x5a'));
  }
  // Runs with plain logs; returns the run and the log of its session.
  ToolRun run(std::vector<std::string> args, std::string* log = nullptr) {
    // Logs of an earlier run in the same test would leave more than one session folder, and the
    // lookup below needs the one that belongs to this run.
    fs::remove_all(dir / "logs");
    // With compression off the log is plain text in tool_detail.log, which the read below relies
    // on. The test of the compressed fail copy therefore calls run_morvikhost directly.
    args.push_back("--log-compress");
    args.push_back("none");
    ToolRun r = testing::run_morvikhost(dir.path(), args);
    const fs::path session = only_folder(dir / "logs/tool", "_PID");
    // Without a session folder the caller's string stays as it was. Callers pass a fresh empty
    // one, so their check for the start line then fails instead of matching old text.
    if (log && !session.empty()) *log = read_file(session / "tool_detail.log");
    return r;
  }
  std::vector<std::string> dump(const std::string& name) { return testing::qvr_dump(dir / name); }
};

TEST_F(ArchiveRun, EachAppendAddsOneCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string command;  // the new command as the independent reader shows it
    bool completion_line;
  };
  // The dump shows decimal numbers: 0x10000 becomes 65536 and 0x2000 becomes 8192. A field that is
  // zero does not appear, so the RRAM erase at address 0 shows only its region size. The flash
  // erase also carries a base_address of 2097152 (0x200000) that no argument here supplies.
  const std::vector<Case> cases = {
      {{"qvr_append_flash_bin", "--bin-path", "abc.bin", "--address", "0x10000", "--erasing-region-size", "0x1000",
        "--extra-info", "app"},
       "loadFlash { commonLoadFlash { commonLoad { image: \"abc\" } region_start: 65536 region_size: 4096 } "
       "address: 65536 extrainfo: \"app\" }",
       true},
      // No region size: the image's length. An empty extra info is accepted.
      {{"qvr_append_rram_bin", "--bin-path", "abc.bin", "--address", "4096", "--extra-info", ""},
       "loadRram { commonLoadRram { commonLoad { image: \"abc\" } region_start: 4096 region_size: 3 } address: 4096 }",
       false},
      {{"qvr_append_flash_erase", "--address", "0x10000", "--size", "0x2000"},
       "eraseFlash { commonEraseFlash { region_size: 8192 address: 65536 } base_address: 2097152 }", true},
      {{"qvr_append_rram_erase", "--address", "0", "--size", "0x1000"},
       "eraseRram { commonEraseRram { region_size: 4096 } }", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The paths go in right after the subcommand name, which has to stay the first argument.
    args.insert(args.begin() + 1, {"--input-qvr-path", "empty.qvr", "--output-qvr-path", "out.qvr"});
    std::string log;
    const ToolRun r = run(args, &log);
    ASSERT_EQ(r.exit_code, 0) << c.args[0] << r.out;
    // ElementsAre accepts exactly these two entries, so a second command or a changed meta fails
    // as well as a wrong command.
    EXPECT_THAT(dump("out.qvr"), ElementsAre("meta: ", "script[0]: " + c.command)) << c.args[0];
    EXPECT_THAT(log, HasSubstr(STARTED));
    // Comparing two booleans checks both directions: a completion line that appears where none is
    // expected fails too.
    EXPECT_EQ(log.find(COMPLETED) != std::string::npos, c.completion_line) << c.args[0];
    EXPECT_THAT(r.out, HasSubstr(STARTED));
    EXPECT_EQ(read_file(dir / "empty.qvr"), "");  // the input is left alone
    // Otherwise a later case that wrote nothing could be judged by the output of the case before
    // it.
    fs::remove(dir / "out.qvr");
  }
}

TEST_F(ArchiveRun, InPlaceAppendsAccumulate) {
  testing::make_qvr_fixture("flash_offset", dir / "a.qvr");
  const auto before = dump("a.qvr");
  // The same command is appended twice on purpose: a duplicate erase must be stored again, not
  // merged with the first.
  const std::vector<std::string> args = {"qvr_append_flash_erase", "--input-qvr-path", "a.qvr", "--output-qvr-path",
                                         "a.qvr", "--address", "0x1000", "--size", "0x1000"};
  ASSERT_EQ(run(args).exit_code, 0);
  ASSERT_EQ(run(args).exit_code, 0);
  const auto after = dump("a.qvr");
  // This has to stop the test on a mismatch, because the iterator range and the indexes below
  // assume that at least two entries were added.
  ASSERT_EQ(after.size(), before.size() + 2);
  // The meta and the commands that were there stay as they were, in front of the two new ones.
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size())),
            before);
  // The dump prefixes each command with its index, as in "script[0]: ". Cutting at the colon drops
  // that index, so the two identical erases compare equal although their positions differ.
  EXPECT_EQ(after[after.size() - 1].substr(after[after.size() - 1].find(':')),
            after[after.size() - 2].substr(after[after.size() - 2].find(':')));
}

TEST_F(ArchiveRun, FailuresAreUnexpectedErrorsWithoutRetryAndLeaveTheOutputAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case breaks one thing: 0x1800 is one and a half units of 0x1000, 5000 bytes do not fit a
  // region of 4096, the payload file does not exist, and 0x1_0000_0000 is one more than 32 bits
  // can hold.
  const std::vector<Case> cases = {
      {{"qvr_append_flash_erase", "--address", "0", "--size", "0x1800"},
       "Region size 6144(0x1800) is not aligned to 0x1000"},
      {{"qvr_append_flash_bin", "--bin-path", "5000.bin", "--address", "0", "--erasing-region-size", "0x1000",
        "--extra-info", "x"},
       "4096(0x1000)"},
      {{"qvr_append_rram_bin", "--bin-path", "missing.bin", "--address", "0", "--extra-info", "x"}, "missing.bin"},
      {{"qvr_append_rram_erase", "--address", "0x1_0000_0000", "--size", "0x1000"}, ""},
  };
  testing::write_file(dir / "kept.qvr", "old content");
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Retries are allowed explicitly, so the missing retry_2.log below shows that this kind of
    // error is not retried, rather than that retrying was off.
    args.insert(args.begin() + 1, {"--input-qvr-path", "empty.qvr", "--output-qvr-path", "kept.qvr",
                                   "--max-full-process-retry-times", "3"});
    std::string log;
    const ToolRun r = run(args, &log);
    EXPECT_EQ(r.exit_code, 1000000) << c.args[0];
    // A process status keeps only the low eight bits: 1000000 is 0xF4240, so the status is 0x40,
    // or 64. The full code has to be taken from the output.
    EXPECT_EQ(r.status, 1000000 & 0xFF);
    EXPECT_THAT(r.out, HasSubstr("Unexpected error: " )) << c.args[0];
    EXPECT_THAT(r.out, HasSubstr(c.message)) << c.args[0];
    // The start line proves that the arguments were accepted and the task itself failed.
    EXPECT_THAT(log, HasSubstr(STARTED));
    EXPECT_THAT(log, Not(HasSubstr(COMPLETED)));
    EXPECT_THAT(log, Not(HasSubstr("Task failed")));
    EXPECT_EQ(read_file(dir / "kept.qvr"), "old content") << c.args[0];
    const fs::path session = only_folder(dir / "logs/tool", "_PID");
    EXPECT_FALSE(fs::exists(session / "retry_2.log")) << c.args[0];
    EXPECT_TRUE(fs::exists(dir / "logs/tool_fail/1000000" / session.filename() / "tool_detail.log"));
  }
}

TEST_F(ArchiveRun, FailCopyHoldsTheCompressedLog) {
  const ToolRun r = testing::run_morvikhost(dir.path(), {"qvr_show", "--qvr-path", "missing.qvr"});
  EXPECT_EQ(r.exit_code, 1000000);
  EXPECT_THAT(r.out, HasSubstr("Copy fail log to fail folder 1000000\n"));
  const fs::path session = only_folder(dir / "logs/tool", "_qvr_show_PID");
  ASSERT_FALSE(session.empty());
  const fs::path copy = dir / "logs/tool_fail/1000000" / session.filename() / "tool_detail.log.zst";
  ASSERT_TRUE(fs::exists(copy));
  const std::string log = testing::zstd_decompress(copy);
  EXPECT_THAT(log, HasSubstr("=== TaskShowQvr Task Started ==="));
  EXPECT_THAT(log, HasSubstr(" - ERROR - common_launcher.cpp:"));
  EXPECT_THAT(log, HasSubstr("Unexpected error: [Errno 2] No such file or directory: 'missing.qvr'"));
}

TEST_F(ArchiveRun, ShowLogsEveryDescriptionLine) {
  testing::make_qvr_fixture("meta_only", dir / "meta.qvr");
  std::string log;
  const ToolRun r = run({"qvr_show", "--qvr-path", "meta.qvr"}, &log);
  ASSERT_EQ(r.exit_code, 0);
  const std::vector<std::string> expected = archive::QvrFileParser(dir / "meta.qvr").get_all_info();
  // Pins the length of the description, so that two lists that are both empty or cut short cannot
  // pass as equal.
  EXPECT_EQ(expected.size(), 12u);
  // Console lines are "[hh:mm:ss] message": the messages after the start line are the description.
  std::vector<std::string> shown;
  // The flag is set only after the push, so the start line itself is left out. Every stamped line
  // after it counts, and any further one would break the comparison.
  bool started = false;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // "[hh:mm:ss] " takes 11 characters, so a stamped line with an empty message still passes and
    // is kept as an empty entry.
    if (line.size() < 11 || line[0] != '[') continue;
    const std::string message = line.substr(line.find("] ") + 2);
    if (started) shown.push_back(message);
    if (message == "=== TaskShowQvr Task Started ===") started = true;
  }
  EXPECT_EQ(shown, expected);
  EXPECT_THAT(log, HasSubstr(" - INFO - archive_tasks.cpp:"));
  // An empty file is an archive with empty texts and zeros.
  EXPECT_EQ(run({"qvr_show", "--qvr-path", "empty.qvr"}).exit_code, 0);
}

// The texts of an archive reach the console and the log with every control character escaped,
// C1 ones and DEL included; printable text, UTF-8 included, stays.
TEST_F(ArchiveRun, ShowEscapesTheControlCharactersOfTheArchivesTexts) {
  ::Archive a;
  a.mutable_meta()->set_signature("sig\x1b[31m\x7f");
  // The bytes c2 9b are U+009B, a C1 control in UTF-8, while c3 a9 is a printable letter that must
  // survive. The literal is split because "\x9b2" would be read as one longer hex escape.
  a.mutable_meta()->mutable_platform()->set_name("n\xc2\x9b" "2J\xc3\xa9");
  a.mutable_meta()->set_sdk_ver("1.0\n[00:00:00] forged");
  testing::write_file(dir / "a.qvr", a.SerializeAsString());
  // This text enters through the command line and the append, whereas the three above are written
  // straight into the file.
  const std::string extra = "app\x1b]0;TITLE\a\x1b[2J\r[00:00:00] fake \xc3\xa9";
  ASSERT_EQ(run({"qvr_append_flash_bin", "--input-qvr-path", "a.qvr", "--output-qvr-path", "a.qvr", "--bin-path",
                 "abc.bin", "--address", "0", "--erasing-region-size", "0x1000", "--extra-info", extra})
                .exit_code,
            0);
  std::string log;
  const ToolRun r = run({"qvr_show", "--qvr-path", "a.qvr"}, &log);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The cast gives both pointers the same type, without which the braced list has no deducible
  // element type.
  for (const std::string* text : {&r.out, static_cast<const std::string*>(&log)}) {
    // A C1 control is escaped by its code point, as \x9b, and not as its two UTF-8 bytes.
    for (const std::string shown : {"Signature: sig\\x1b[31m\\x7f", "Platform: /n\\x9b2J\xc3\xa9/ (rev: )",
                                    "SDK Version: 1.0\\x0a[00:00:00] forged",
                                    "Partition: app\\x1b]0;TITLE\\x07\\x1b[2J\\x0d[00:00:00] fake \xc3\xa9"}) {
      EXPECT_THAT(*text, HasSubstr(shown));
    }
    // Line feed is not in this list because the output has line breaks of its own. The check for
    // the forged stamp at the start of a line covers it.
    for (const char raw : {'\x1b', '\a', '\r', '\x7f'}) EXPECT_EQ(text->find(raw), std::string::npos) << int(raw);
    EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos);
    EXPECT_THAT(*text, Not(HasSubstr("\n[00:00:00] forged")));
  }
}

// The reader refuses an archive of more than 1,048,576 commands, so an append never writes one.
TEST_F(ArchiveRun, AnAppendPastTheMostCommandsIsRefusedAndLeavesTheArchive) {
  struct Case {
    std::size_t commands;
    long long code;
  };
  // The two sides of the limit of 2^20: 1048575 commands plus one just reach it and are accepted,
  // while 1048576 already there leave no room for another.
  const std::vector<Case> cases = {{1048575, 0}, {1048576, 1000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands);
    std::string bytes;
    bytes.reserve(2 * c.commands);
    // The explicit length is needed because the second byte is zero and would end a C string. In
    // protobuf's encoding 0x12 is field 2, length-delimited, and the zero is its length.
    for (std::size_t i = 0; i < c.commands; ++i) bytes.append("\x12\x00", 2);  // empty commands
    testing::write_file(dir / "big.qvr", bytes);
    const ToolRun r = run({"qvr_append_rram_erase", "--input-qvr-path", "big.qvr", "--output-qvr-path", "big.qvr",
                           "--address", "0", "--size", "0x1000"});
    EXPECT_EQ(r.exit_code, c.code) << r.out;
    if (c.code == 0) {
      EXPECT_EQ(archive::QvrFileParser(dir / "big.qvr").archive().script_size(), 1048576);
    } else {
      EXPECT_THAT(r.out, HasSubstr("Unexpected error: Error parsing message with type 'Archive' from 'big.qvr': more "
                                   "than 1048576 commands, more than a chip's storage could use"));
      // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of 2 MiB
      // each.
      EXPECT_TRUE(read_file(dir / "big.qvr") == bytes);
    }
  }
}

TEST_F(ArchiveRun, ExportWritesEveryPayload) {
  testing::make_qvr_fixture("all_kinds", dir / "all.qvr");
  // Neither a nor a/b exists yet, so the export has to create the parent folders as well.
  ASSERT_EQ(run({"qvr_export", "--qvr-path", "all.qvr", "--export-dir", "a/b/out"}).exit_code, 0);
  // The reference comes from the product's own parser, so this test shows that the subcommand
  // writes the same names and bytes as export_binaries, not that those are right in themselves.
  archive::QvrFileParser(dir / "all.qvr").export_binaries(dir / "reference");
  const std::vector<std::string> written = testing::file_names(dir / "a/b/out");
  const std::vector<std::string> reference = testing::file_names(dir / "reference");
  // Two empty folders would also be equal, and the loop below would then check nothing.
  EXPECT_FALSE(written.empty());
  EXPECT_EQ(written, reference);
  for (const auto& name : written) EXPECT_EQ(read_file(dir / "a/b/out" / name), read_file(dir / "reference" / name));

  // Erases only: the folder is made, nothing is written.
  ASSERT_EQ(run({"qvr_append_rram_erase", "--input-qvr-path", "empty.qvr", "--output-qvr-path", "erase.qvr",
                 "--address", "0", "--size", "0x1000"})
                .exit_code,
            0);
  ASSERT_EQ(run({"qvr_export", "--qvr-path", "erase.qvr", "--export-dir", "none"}).exit_code, 0);
  EXPECT_TRUE(fs::is_directory(dir / "none"));
  EXPECT_TRUE(fs::is_empty(dir / "none"));
}

}  // namespace
}  // namespace morvik::task
