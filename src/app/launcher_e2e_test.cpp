// The built program end to end: help, version, usage errors, integer forms, global options
// before and after the subcommand, logs and exit codes, and option values refused before any
// device is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/folder_copy.h"
#include "testing/archive_tools.h"
#include "testing/deep_tree.h"
#include "testing/device_run.h"
#include "testing/help_text.h"
#include "testing/morvikhost_run.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace morvik::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::listed_options;
using testing::only_folder;
using testing::read_file;
using testing::run_morvikhost;
using testing::ToolRun;

// The start-up logs still lying in logs/tool (runs that ended before their session opened).
std::string startup_logs(const fs::path& dir) {
  // Joins the logs in directory order, which is unspecified, so callers can search the result for
  // a text but not rely on which log comes first. A missing logs/tool makes the iterator throw,
  // which fails the test.
  std::string all;
  for (const auto& e : fs::directory_iterator(dir / "logs/tool")) {
    // The iterator does not descend, and this check skips session folders, so a log that has moved
    // into its session is not part of the result.
    if (e.is_regular_file()) all += read_file(e.path());
  }
  return all;
}

// The three runs share one folder, so the checks at the end, on the fail folder and the start-up
// logs, cover all of them together.
TEST(MorvikhostCli, HelpWithAndWithoutEngineerMode) {
  testing::TempDir dir;
  ToolRun plain = run_morvikhost(dir.path(), {"--help"});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.status, 0);
  EXPECT_THAT(plain.out, HasSubstr("usage: morvikhost"));
  EXPECT_THAT(plain.out, HasSubstr("Morvik host application"));
  // The comma is part of the expected word, because the help prints "--log-debug, -v". The list
  // holds no --help, and as whole vectors are compared, an extra, missing or reordered option
  // fails.
  EXPECT_EQ(listed_options(plain.out), (std::vector<std::string>{"--version", "--log-debug,", "--log-compress"}));
  EXPECT_THAT(plain.out, HasSubstr("  --log-debug, -v       Enable debug logging\n"));
  // Help texts start at column 24. "  --log-debug, -v" takes 17 characters and is padded with 7
  // spaces, while "  --log-compress {zstd,7z,none}" takes 31, so its text moves to the next line
  // behind 24 spaces.
  EXPECT_THAT(plain.out, HasSubstr("  --log-compress {zstd,7z,none}\n                        Compress log files\n"));
  EXPECT_THAT(plain.out, HasSubstr("task:\n"));
  EXPECT_THAT(plain.out, HasSubstr("Task to execute"));
  EXPECT_THAT(plain.out, HasSubstr("qvr_append_flash_bin,qvr_append_flash_erase,qvr_append_rram_bin,"
                                   "qvr_append_rram_erase,qvr_show,qvr_export"));

  ToolRun engineer = run_morvikhost(dir.path(), {"--engineer-mode", "--help"});
  EXPECT_EQ(engineer.exit_code, 0);
  // Engineer mode adds six options behind the three plain ones. Without it they are hidden, not
  // disabled: other tests here pass --no-del-log and --max-full-process-retry-times without the
  // switch.
  EXPECT_EQ(listed_options(engineer.out),
            (std::vector<std::string>{"--version", "--log-debug,", "--log-compress", "--no-del-log", "--raw-debug-serial",
                                      "--raw-debug-baudrate", "--raw-debug-tcp-port", "--max-full-process-retry-times",
                                      "--return-retry-error-code"}));
  for (const std::string text : {"Do not delete log file after compress", "Serial port for HCI raw data output",
                                 "Baudrate for HCI raw data output", "TCP port for HCI raw data output",
                                 "Max retry times for full process", "Error code returned by the retry group"}) {
    EXPECT_THAT(engineer.out, HasSubstr(text));
  }
  // The switch works after the subcommand too, and the subcommand's help lists the global options.
  ToolRun sub = run_morvikhost(dir.path(), {"qvr_show", "--help", "--engineer-mode"});
  // The switch stands behind --help in this call, so a parser that printed the help as soon as it
  // met --help would leave out the engineer options and fail the check on the retry option below.
  EXPECT_EQ(sub.exit_code, 0);
  EXPECT_THAT(sub.out, HasSubstr("usage: morvikhost qvr_show"));
  EXPECT_THAT(sub.out, HasSubstr("--max-full-process-retry-times"));
  // Help and version leave no fail copy and log no system exit.
  EXPECT_FALSE(fs::exists(dir / "logs/tool_fail"));
  EXPECT_THAT(startup_logs(dir.path()), Not(HasSubstr("System exit")));
}

TEST(MorvikhostCli, EachArchiveSubcommandListsItsOptionsWithTheirTexts) {
  using Options = std::vector<std::pair<std::string, std::string>>;
  const Options in_out = {{"input-qvr-path", "Path to input .qvr file"}, {"output-qvr-path", "Path to output .qvr file"}};
  const std::pair<std::string, std::string> bin = {"bin-path", "Path to binary file to append"};
  const std::pair<std::string, std::string> address = {"address", "Address of binary file to append"};
  const std::string region_text = "Region size of binary file to append (for erasing)";
  const std::pair<std::string, std::string> extra = {"extra-info", "Extra info for appended command"};
  // Takes the first list by value, so the shared in_out pair stays as it is for the next row.
  const auto with = [&](Options o, const Options& more) {
    o.insert(o.end(), more.begin(), more.end());
    return o;
  };
  // The order inside each row matters: it is the order in which the help has to list the options,
  // since the names are later compared as a sequence.
  const std::vector<std::pair<std::string, Options>> cases = {
      {"qvr_append_flash_bin", with(in_out, {bin, address, {"erasing-region-size", region_text}, extra})},
      {"qvr_append_flash_erase", with(in_out, {address, {"size", region_text}})},
      {"qvr_append_rram_bin", with(in_out, {bin, address, extra})},
      {"qvr_append_rram_erase", with(in_out, {address, {"size", region_text}})},
      {"qvr_show", {{"qvr-path", "Path to .qvr file to show"}}},
      {"qvr_export", {{"qvr-path", "Path to .qvr file to export"}, {"export-dir", "Export directory for extracted files"}}},
  };
  testing::TempDir dir;
  for (const auto& [name, options] : cases) {
    const ToolRun r = run_morvikhost(dir.path(), {name, "--help"});
    EXPECT_EQ(r.exit_code, 0) << name;
    std::vector<std::string> expected = {"--help", "--version", "--log-debug,", "--log-compress"};
    // Builds the expected option list and checks each text on the way. The texts go into a regular
    // expression, so parentheses and dots are escaped first: "Path to input .qvr file" becomes
    // "Path to input \.qvr file", and "(for erasing)" matches literally instead of forming a
    // group.
    for (const auto& [option, text] : options) {
      expected.push_back("--" + option);
      // The help text stands beside the option or on the next line.
      EXPECT_THAT(r.out, ::testing::ContainsRegex("\n  --" + option + " [A-Z_]+ *\n? *" +
                                                  std::regex_replace(text, std::regex(R"([().])"), R"(\$&)") + "\n"))
          << name << " " << option;
      // Required: shown without brackets in the usage line.
      EXPECT_THAT(r.out, Not(HasSubstr("[--" + option + " "))) << name;
    }
    std::vector<std::string> listed = listed_options(r.out);
    // listed_options leaves --help out, so it is put back in front before the comparison. The
    // exact match also proves that no engineer option shows up without the switch.
    listed.insert(listed.begin(), "--help");
    EXPECT_EQ(listed, expected) << name;
  }
}

TEST(MorvikhostCli, Version) {
  testing::TempDir dir;
  ToolRun r = run_morvikhost(dir.path(), {"--version"});
  EXPECT_EQ(r.exit_code, 0);
  // Only the start is compared, because run_morvikhost asks for the exit code line by default and
  // that line follows on standard output.
  EXPECT_THAT(r.out, ::testing::StartsWith("morvikhost 25.09.01.0\n"));
  // After the subcommand: its own name, and no complaint about its missing required options.
  r = run_morvikhost(dir.path(), {"qvr_show", "--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("morvikhost qvr_show 25.09.01.0\n"));
  // -v is the debug switch, not the version.
  r = run_morvikhost(dir.path(), {"-v", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("usage: morvikhost"));
  EXPECT_FALSE(fs::exists(dir / "logs/tool_fail"));
}

TEST(MorvikhostCli, UsageErrorsEndWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Ends with --address and no value, so that erase_at can complete a copy of it with the value
  // under test.
  const std::vector<std::string> erase = {"qvr_append_flash_erase", "--input-qvr-path", "a.qvr", "--output-qvr-path",
                                          "b.qvr", "--size", "0x1000", "--address"};
  const auto erase_at = [&](const std::string& address) {
    std::vector<std::string> a = erase;
    a.push_back(address);
    return a;
  };
  // Each message is matched behind ": error: ". The value 0x1_0000_0000_0000_0000 is 2^64, one
  // more than 64 unsigned bits can hold. The row with two --engineer-mode switches shows that only
  // one is consumed and the second is left over as unknown. The retry count takes neither a
  // negative number nor the hexadecimal form that --address accepts.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"--log", "x"}, "ambiguous option: --log could match --log-debug, --log-compress"},
      {erase_at("010"), "argument --address: invalid int value: '010'"},
      {erase_at("1e3"), "argument --address: invalid int value: '1e3'"},
      {erase_at("0x1_0000_0000_0000_0000"),
       "argument --address: invalid int value: '0x1_0000_0000_0000_0000' (does not fit in 64 bits)"},
      {{"qvr_show", "--qvr-path", "a.qvr", "--log-compress", "gz"},
       "argument --log-compress: invalid choice: 'gz' (choose from 'zstd', '7z', 'none')"},
      {{"qvr_export", "--qvr-path", "a.qvr"}, "the following arguments are required: --export-dir"},
      {{"--engineer-mode", "qvr_show", "--qvr-path", "a.qvr", "--engineer-mode"},
       "unrecognized arguments: --engineer-mode"},
      {{"qvr_show", "--qvr-path", "a.qvr", "--max-full-process-retry-times", "-1"},
       "argument --max-full-process-retry-times: invalid int value: '-1' (must not be negative)"},
      {{"qvr_show", "--qvr-path", "a.qvr", "--max-full-process-retry-times", "0x2"},
       "argument --max-full-process-retry-times: invalid int value: '0x2'"},
      {{"prog_nothing"}, "argument task: invalid choice: 'prog_nothing'"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps the start-up log and the fail copy of one case from
    // satisfying the checks of the next.
    testing::TempDir dir;
    const ToolRun r = run_morvikhost(dir.path(), c.args);
    // exit_code is the full code that the program printed, status is what the process returned.
    // They agree here because 2 fits in the low 8 bits.
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_THAT(r.err, HasSubstr("usage: morvikhost"));
    EXPECT_THAT(r.err, HasSubstr(": error: " + c.message)) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Copy fail log to fail folder 2\n"));
    // The run ended before its session: the start-up folder is copied, uncompressed.
    const fs::path copied = dir / "logs/tool_fail/2/tool";
    ASSERT_TRUE(fs::is_directory(copied)) << c.message;
    EXPECT_THAT(startup_logs(dir.path()), HasSubstr("System exit: 2"));
    EXPECT_FALSE(fs::exists(dir / "a.qvr"));
  }
}

TEST(MorvikhostCli, IntegerFormsGiveTheSameValue) {
  testing::TempDir dir;
  testing::write_file(dir / "empty.qvr", "");
  // All of these are 2^16: octal 200000 is 2 * 8^5 = 65536, and the binary form is a one followed
  // by sixteen zeros. Underscores between digits or right after the prefix, outer spaces and a
  // plus sign are accepted.
  const std::vector<std::string> forms = {"65536", "0x10000", "0X1_0000", "0x_10000", "0o200000",
                                          "0b1_0000_0000_0000_0000", " 65536 ", "+65536"};
  std::string first;
  for (const auto& form : forms) {
    const ToolRun r = run_morvikhost(dir.path(), {"qvr_append_rram_erase", "--input-qvr-path", "empty.qvr",
                                                  "--output-qvr-path", "out.qvr", "--address", form, "--size", "4096"});
    // Has to stop the test on failure: the output name is the same in every round, so a failed run
    // could leave the previous round's file to be compared.
    ASSERT_EQ(r.exit_code, 0) << form << r.err;
    const std::string bytes = read_file(dir / "out.qvr");
    // The first form sets the reference, so its own comparison is trivial and the later forms are
    // the ones really tested.
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << form;
  }
  // Without this, runs that all wrote an empty file would count as equal and pass.
  EXPECT_FALSE(first.empty());
}

TEST(MorvikhostCli, GlobalOptionsTakeEffectOnlyAfterTheSubcommand) {
  testing::TempDir dir;
  testing::write_file(dir / "empty.qvr", "");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;  // in the session folder
  };
  // In the first and last row the option stands before the subcommand: it is parsed without an
  // error, yet the result is the default, a zstd log with the plain one deleted. The same options
  // behind the subcommand change the files.
  const std::vector<Case> cases = {
      {{"--log-compress", "none", "qvr_show", "--qvr-path", "empty.qvr"}, {"tool_detail.log.zst"}},
      {{"qvr_show", "--qvr-path", "empty.qvr", "--log-compress", "none"}, {"tool_detail.log"}},
      {{"qvr_show", "--log-compress", "7z", "--qvr-path", "empty.qvr"}, {"tool_detail.log.7z"}},
      {{"qvr_show", "--qvr-path", "empty.qvr", "--no-del-log"}, {"tool_detail.log", "tool_detail.log.zst"}},
      {{"--no-del-log", "qvr_show", "--qvr-path", "empty.qvr"}, {"tool_detail.log.zst"}},
  };
  for (const auto& c : cases) {
    // Removes the previous case's session, so that exactly one folder is left for only_folder to
    // find.
    fs::remove_all(dir / "logs");
    const ToolRun r = run_morvikhost(dir.path(), c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path session = only_folder(dir / "logs/tool", "_qvr_show_PID");
    ASSERT_FALSE(session.empty());
    // Compares the complete list of names, so a plain log left behind after compression fails as
    // well as a missing archive.
    EXPECT_EQ(testing::file_names(session), c.files) << c.args.front() << " " << c.args[1];
  }
  // The compressed logs are real: the independent tools read them back.
  fs::remove_all(dir / "logs");
  ASSERT_EQ(run_morvikhost(dir.path(), {"qvr_show", "--qvr-path", "empty.qvr", "--log-compress", "7z"}).exit_code, 0);
  const fs::path session = only_folder(dir / "logs/tool");
  EXPECT_THAT(testing::seven_zip_extract(session / "tool_detail.log.7z"), HasSubstr("Subcommand: qvr_show"));
  fs::remove_all(dir / "logs");
  ASSERT_EQ(run_morvikhost(dir.path(), {"qvr_show", "--qvr-path", "empty.qvr"}).exit_code, 0);
  const std::string log = testing::zstd_decompress(only_folder(dir / "logs/tool") / "tool_detail.log.zst");
  EXPECT_THAT(log, HasSubstr("Args: Namespace("));
  EXPECT_THAT(log, HasSubstr("qvr_path='empty.qvr'"));
  EXPECT_THAT(log, HasSubstr(" - INFO - "));
}

TEST(MorvikhostCli, ExitCodeLineOnlyWhenAsked) {
  testing::TempDir dir;
  testing::write_file(dir / "empty.qvr", "");
  // The last argument, false, runs the program without the request for the exit code line, so
  // there is no code to read from the output and only the process status can be checked.
  ToolRun r = run_morvikhost(dir.path(), {"qvr_show", "--qvr-path", "empty.qvr"}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.exit_code.has_value());
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Exit code")));
  r = run_morvikhost(dir.path(), {"qvr_show", "--qvr-path", "missing.qvr"}, false);
  // The full code does not fit a process status. 1000000 is 3906 * 256 + 64, so the status is 64;
  // as the low bits are not zero, process_exit_status does not have to replace them with 1.
  EXPECT_EQ(r.status, 1000000 & 0xFF);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Exit code")));
  r = run_morvikhost(dir.path(), {"qvr_show", "--qvr-path", "empty.qvr"});
  // The line feed in front requires the code to stand on a line of its own. A success code goes to
  // standard output, which is why standard error has to be empty below.
  EXPECT_THAT(r.out, HasSubstr("\nExit code: 0\n"));
  EXPECT_EQ(r.err, "");
}

// The parser lets a missing subcommand through, so the failure comes after the session has opened.
// It therefore ends as an unexpected error, not as a usage error with code 2.
TEST(MorvikhostCli, NoSubcommandOpensASessionAndFailsUnexpectedly) {
  testing::TempDir dir;
  const ToolRun r = run_morvikhost(dir.path(), {"--log-compress", "none"});
  EXPECT_EQ(r.exit_code, 1000000);
  EXPECT_THAT(r.out, HasSubstr("Unexpected error: Subcommand None not found in context map"));
  const fs::path session = only_folder(dir / "logs/tool");
  ASSERT_FALSE(session.empty());
  // With a session open, the fail copy is named after the session folder; the usage errors above,
  // which end before one opens, leave a copy named "tool".
  EXPECT_TRUE(fs::exists(dir / "logs/tool_fail/1000000" / session.filename()));
}

TEST(MorvikhostCli, FailedLoggingSetUpIsReportedOnStandardError) {
  testing::TempDir dir;
  // A plain file in the folder's place makes setup_config throw, so run_launcher never sets
  // is_setup_logger and skips finish_logs. That is why no fail copy is announced, while the exit
  // code is still printed.
  testing::write_file(dir / "logs", "a file where the log folder should be");
  const ToolRun r = run_morvikhost(dir.path(), {"qvr_show", "--qvr-path", "a.qvr"});
  EXPECT_EQ(r.exit_code, 1000000);
  EXPECT_THAT(r.err, HasSubstr("Unexpected error: "));
  EXPECT_THAT(r.out, Not(HasSubstr("Copy fail log")));
}

// Other users of a shared working folder can write to logs/tool_fail: what they leave where the
// next fail copy writes is replaced, never written through. A link in the log folder is copied as
// the link it is: neither the folder it leads to nor a loop through it is copied.
TEST(MorvikhostFailCopy, LinksAreCopiedAsLinksAndNothingPlantedIsWrittenThrough) {
  testing::TempDir dir;
  testing::TempDir outside;
  testing::write_file(outside / "victim", "someone else's file");
  const std::string old_log = "logs/tool/20250101_000000_prog_bin/tool_detail.log.zst";
  fs::create_directories((dir / old_log).parent_path());
  testing::write_file(dir / old_log, "earlier run");
  // A copy that followed this link would enter logs/tool again at each level and not come to an
  // end by itself.
  fs::create_symlink(".", dir / "logs/tool/selfloop");
  fs::create_symlink(outside.path(), dir / "logs/tool/outside");
  const fs::path copied = dir / "logs/tool_fail/2/tool";
  const fs::path planted = copied / "20250101_000000_prog_bin/tool_detail.log.zst";
  // Prepares the destination before the run: the folders of the coming copy exist already, and
  // where the old log will be written there is a link to the victim file.
  fs::create_directories(planted.parent_path());
  fs::create_symlink(outside / "victim", planted);

  const ToolRun r = run_morvikhost(dir.path(), {"--bogus-option"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("Unexpected error")));
  EXPECT_EQ(read_file(outside / "victim"), "someone else's file");
  // Checks the second way out: files written through the "outside" link would appear here as
  // additional names.
  EXPECT_EQ(testing::file_names(outside.path()), std::vector<std::string>{"victim"});
  // The link itself has to be gone, with a regular file holding the old log's text in its place.
  // Unchanged victim content alone would also be seen if the copy had skipped this file.
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(read_file(planted), "earlier run");
  ASSERT_TRUE(fs::is_symlink(copied / "selfloop"));
  EXPECT_EQ(fs::read_symlink(copied / "selfloop"), ".");
  ASSERT_TRUE(fs::is_symlink(copied / "outside"));
  EXPECT_EQ(fs::read_symlink(copied / "outside"), outside.path());
}

struct MeasuredRun {
  int status = -1;         // the exit status; -1 when it did not exit normally in time
  long peak_rss_kb = 0;    // the most memory it held at once
  std::string out;         // standard output
};

// Runs morvikhost in `cwd` to its end (killed after two minutes), with its output in files of
// `scratch`, and takes its peak resident size from wait4().
MeasuredRun run_measuring_memory(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& scratch) {
  const std::string program = testing::morvikhost_path().string();
  // Owns the bytes that argv points to, so it must not change once the pointers are taken. Both
  // vectors are complete before fork(), which leaves the child nothing to allocate.
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // execv() finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  // Opened before the child changes its folder, so a relative scratch path still works. O_CLOEXEC
  // closes the original descriptors at exec, while the copies that dup2() makes on 1 and 2 do not
  // inherit the flag and stay open.
  const int out = ::open((scratch / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open((scratch / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Runs in the child only, so the test's own working folder is unchanged. _exit() ends a failed
    // child without flushing stdio buffers inherited from the test or running its exit handlers.
    if (::chdir(cwd.c_str()) != 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  MeasuredRun run;
  int status = 0;
  rusage usage{};
  // With WNOHANG, wait4() returns 0 while the child still runs, so the condition holds only once
  // it has been reaped. The usage it fills in belongs to this child alone, whereas RUSAGE_CHILDREN
  // would give the largest of all children so far.
  if (!testing::wait_until([&] { return ::wait4(pid, &status, WNOHANG, &usage) == pid; }, std::chrono::minutes(2))) {
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, &usage);
    // After the time limit the child has been killed and reaped, so no zombie stays; the caller
    // sees status -1 and an empty output.
    return run;
  }
  // A child ended by a signal keeps the -1, which no real exit status can equal.
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.peak_rss_kb = usage.ru_maxrss;
  run.out = read_file(scratch / "out.txt");
  return run;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;  // the sanitizers' own memory hides what the copy takes
#else
constexpr bool SANITIZED = false;
#endif

// A usage error copies the whole of logs/tool. However deep it is, the copy holds little memory
// and is made as far as it goes; a tree deeper than the copy follows is said once and the run
// keeps its code.
TEST(MorvikhostFailCopy, DeepToolFolderIsCopiedInLittleMemory) {
  struct Row {
    std::size_t levels;
    bool cut;
  };
  // One tree within the limit and one two levels beyond it. With the limit of 4096 that the
  // message names, the second has 4098 levels, of which 4096 are copied.
  const std::vector<Row> rows = {{3000, false}, {platform::MAX_COPY_DEPTH + 2, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.levels);
    testing::TempDir dir;
    testing::TempDir scratch;
    fs::create_directories(dir / "logs/tool");
    // Each level gets a file holding its own number, which later shows how deep the copy really
    // reached. The work goes through folder descriptors, because a path thousands of levels long
    // would exceed the system's limit for one path.
    testing::make_chain(dir / "logs/tool", row.levels,
                        [](int folder, std::size_t level) { testing::write_at(folder, "f.log", std::to_string(level)); });
    const MeasuredRun r = run_measuring_memory(dir.path(), {"--bogus-option"}, scratch.path());
    // The code stays 2 for the cut tree too: an incomplete fail copy is reported but does not
    // replace the run's own result.
    EXPECT_EQ(r.status, 2) << r.out << read_file(scratch / "err.txt");
    EXPECT_THAT(r.out, HasSubstr("Copy fail log to fail folder 2\n"));
    if (!SANITIZED) {
      // The peak is in kilobytes, so the bound is 150 MiB.
      EXPECT_LT(r.peak_rss_kb, 150 * 1024);
    }

    std::string bottom;
    const std::size_t copied = testing::walk_chain(dir / "logs/tool_fail/2/tool", [&](int folder, std::size_t) {
      // Overwritten at each level, so after the walk it holds the number from the deepest folder
      // copied.
      bottom = testing::read_at(folder, "f.log");
    });
    // 3000 for the first row and 4096 for the second. The count of folders and the number in the
    // last file must both equal it, so a chain of the right length with the wrong contents fails.
    const std::size_t expected = std::min(row.levels, platform::MAX_COPY_DEPTH);
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(bottom, std::to_string(expected));
    const std::regex said(R"(Fail copy left out the folders deeper than 4096 levels, from '/.*/logs/tool/d/\.\.\./d/d/d/d/d' on\n)");
    // Counts the matches instead of searching for one, so a message repeated for each folder left
    // out would fail. For the tree within the limit the count has to be 0.
    const auto lines = std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), said), std::sregex_iterator());
    EXPECT_EQ(lines, row.cut ? 1 : 0) << r.out;
    testing::remove_tree(dir / "logs");
  }
}

TEST(MorvikhostFailCopy, CopyThatCannotBeMadeIsReportedAndKeepsTheRunsCode) {
  testing::TempDir dir;
  fs::create_directories(dir / "logs");
  testing::write_file(dir / "logs/tool_fail", "a file where the fail folder goes");
  const ToolRun r = run_morvikhost(dir.path(), {"--bogus-option"});
  // finish_logs catches the copy's exception and changes the code only if it was success, so the
  // usage error's 2 survives.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Unexpected error: [Errno 20] Not a directory: 'logs/tool_fail'\n")) << r.err;
  // The message must be the system's error text with its number and path, not the what() text of a
  // C++ filesystem exception.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("std::")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("filesystem")));
}

// A rate that does not fit the port's speed type is refused before the loader's port is
// opened, not cut down to another rate: 2^32 + 115200 would otherwise open at 115200 while the
// log named the rate asked for. A value error: the run is not retried.
TEST(MorvikhostDevice, InitialRateThePortCannotTakeIsRefusedBeforeTheOpen) {
  testing::DeviceRun run(testing::resident_loader_config());
  run.write("image.bin", testing::random_bytes(3000, 21));
  const testing::HostResult r = run.host({"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000",
                                          "--morvik-mode", "rram", "--morvik-init-baudrate", "4295082496"});
  EXPECT_EQ(r.code, 1000000) << r.text();
  // The full code 1000000 leaves 64 in the low 8 bits, so the process status shows a failure as
  // well.
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out + r.err, HasSubstr("Not a valid baudrate: 4295082496")) << r.text();
  EXPECT_THAT(r.out, Not(HasSubstr("Opening morvik serial port"))) << r.text();
  // Two independent signs that the port stayed closed: no bytes passed in either direction, and
  // the simulated chip sent none of the boot events with which it answers an open.
  EXPECT_FALSE(run.any_traffic());
  EXPECT_EQ(run.chip->boot_events_sent(), 0u);  // it answers every open of its port
  EXPECT_THAT(run.main_log(), HasSubstr("Not a valid baudrate: 4295082496"));
  const auto sessions = run.session_folders();
  // Must hold before sessions[0] is used below.
  ASSERT_EQ(sessions.size(), 1u);
  // One attempt: no retry log beside the main one.
  EXPECT_EQ(testing::DeviceRun::files_below(sessions[0]), std::vector<std::string>{"tool_detail.log.zst"});
  EXPECT_TRUE(fs::exists(run.path("logs/tool_fail/1000000")));
}

}  // namespace
}  // namespace morvik::app
