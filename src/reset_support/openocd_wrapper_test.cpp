#include "reset_support/openocd_wrapper.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "testing/child_step.h"
#include "testing/fake_openocd_record.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace morvik::reset_support {
namespace {

// OpenOCD runs start a child process: a longer deadline than the default.
template <class Condition>
bool eventually(Condition c) {
  return testing::wait_until(c, std::chrono::seconds(20));
}

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::FakeOcdRecord;

// Built from the build and source folders because the tests work inside a temporary folder, where
// the runner's relative default paths lead to nothing.
const std::string FAKE_OCD = std::string(MORVIK_BINARY_DIR) + "/fake_openocd";
const std::string SCRIPTS_DIR = std::string(MORVIK_SOURCE_DIR) + "/openocd";


// A missing folder counts as empty, so an emptiness check holds whether a run cleaned up or never
// made the folder. The order of the entries is unspecified.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// A runner that starts the stand-in program, inside a fresh working folder.
class OpenocdRunnerTest : public ::testing::Test {
 protected:
  // The comma expression creates the folder before cwd_ enters it. It relies on the declaration
  // order below: tmp_, then work_, then cwd_.
  explicit OpenocdRunnerTest(const std::string& subdir = "work")
      : work_(tmp_.path() / subdir), cwd_((fs::create_directories(work_), work_)) {}

  // Only the program is replaced; the configuration, search and script paths keep their defaults,
  // which is why they show up in the expected command lines. The extras come after the record
  // path, so options are merged in that order.
  OpenocdWrapper make_runner(OcdOptions extra = {}) {
    OcdOptions defaults = {{"fake_ocd_record", record_path().string()}};
    defaults.insert(defaults.end(), extra.begin(), extra.end());
    return OpenocdWrapper({.openocd_exe = FAKE_OCD, .defaults = defaults});
  }
  fs::path record_path() const { return tmp_.path() / "record"; }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Without a record
  // the caller goes on with an empty one, and a later at() on it throws, which also fails the
  // test.
  FakeOcdRecord record() const {
    const auto r = testing::read_fake_ocd_record(record_path());
    EXPECT_TRUE(r.has_value()) << "the stand-in program wrote no record";
    return r.value_or(FakeOcdRecord{});
  }
  fs::path output_dir() const { return work_ / "logs" / "openocd"; }

  // Destroyed in reverse order: the working folder is left before the temporary folder that
  // contains it goes.
  testing::TempDir tmp_;
  fs::path work_;
  testing::ScopedCwd cwd_;
};

TEST_F(OpenocdRunnerTest, ThenKillRunStartsTheExactInvocationAndKillsAtTheReadyWording) {
  // Must exist before the run starts, and names the same logger as the runner, or the start
  // messages would be missed.
  testing::ScopedLogCapture cap("lib.openocd_wrapper");
  auto ocd = make_runner();
  const OcdResult r = ocd.cmd("reset_with_still_bboot").options({{"timeout_ms", 5000}}).run_then_kill();

  const FakeOcdRecord rec = record();
  // The space before the semicolon is the separator between the name and an argument list that is
  // empty here.
  const std::string call = "reset_with_still_bboot ;wait_be_killed;exit;";
  EXPECT_EQ(rec.args, (std::vector<std::string>{FAKE_OCD, "-f", "openocd/jlink_io.cfg", "-s", "openocd", "-f",
                                                 "openocd/scripts.tcl", "-c", call}));
  EXPECT_EQ(rec.env.at("WAIT_TIMEOUT_MS"), "5000");
  EXPECT_EQ(rec.env.at("PATH"), std::getenv("PATH"));  // the program's own environment goes along

  // The script's own exit is never reached: the ready line makes the runner send SIGKILL, signal
  // 9, reported as -9.
  EXPECT_EQ(r.returncode, -9);
  EXPECT_EQ(r.output, "Open On-Chip Debugger (stand-in)\nwaiting to be killed\n");
  EXPECT_TRUE(testing::process_gone(rec.pid));
  EXPECT_TRUE(testing::no_children_left());

  // The output file existed during the run and is gone afterwards.
  const auto msgs = cap.handler->messages();
  // The name of the output file is random, so it is taken from the log message. rfind(..., 0) == 0
  // tests for a prefix, and 18 is the length of "OpenOCD log file: ".
  std::string log_file;
  for (const auto& m : msgs) {
    if (m.rfind("OpenOCD log file: ", 0) == 0) log_file = m.substr(18);
  }
  // Stops here on an empty name, since the path checks below would then be about nothing.
  ASSERT_FALSE(log_file.empty());
  EXPECT_EQ(fs::path(log_file).parent_path(), fs::absolute(output_dir()));
  EXPECT_THAT(fs::path(log_file).filename().string(), ::testing::MatchesRegex("openocd_.+\\.log"));
  EXPECT_FALSE(fs::exists(log_file));
  EXPECT_TRUE(files_in(output_dir()).empty());

  // Contains compares whole messages, not parts, so the trailing space after the command name is
  // needed: it precedes the empty argument text.
  for (const std::string& expected : std::vector<std::string>{
           "Running OpenOCD command (then kill): reset_with_still_bboot", "OpenOCD command: reset_with_still_bboot ",
        "TCL call: " + call, "Starting OpenOCD process",
        "OpenOCD args: " + FAKE_OCD + " -f openocd/jlink_io.cfg -s openocd -f openocd/scripts.tcl -c " + call,
        "[OCD] waiting to be killed", "Waiting for ready signal before killing", "Ready signal received, killing process",
        "OpenOCD process killed, return code: -9"}) {
    EXPECT_THAT(msgs, Contains(expected));
  }
}

TEST_F(OpenocdRunnerTest, ArgumentsAreQuotedForTclAndNothingInThemIsEvaluated) {
  auto ocd = make_runner();
  // One value for each way a TCL word can go wrong: splitting at blanks, vanishing when empty,
  // substitution by $ and [], grouping by braces and quotes, ending the command at a semicolon or
  // line feed.
  ocd.cmd("show_args", {5, 2.5, "plain", "two words", "", "it's \"q\"", "$HOME", "[exit 3]", "{x}", "a;b",
                        "c:\\dir\\f.bin", "tab\there", "line\nfeed"})
      .run_wait();
  // Item 8 is the text after -c. The empty value becomes {} so that it still counts as an
  // argument. The tab stays a real tab behind a backslash, while the line feed becomes the two
  // characters \n, as a raw one would end the command.
  EXPECT_EQ(record().args.at(8),
            "show_args 5 2.5 plain two\\ words {} it's\\ \\\"q\\\" \\$HOME \\[exit\\ 3\\] \\{x\\} a\\;b "
            "c:\\\\dir\\\\f.bin tab\\\there line\\nfeed;exit;");
}

// OpenOCD's lines reach the log with their control characters escaped; the output handed back
// to the caller stays as the program printed it.
TEST_F(OpenocdRunnerTest, OutputLinesAreLoggedWithTheirControlCharactersEscaped) {
  // Two paths are compared: the returned text comes from the output file, the "[OCD]" messages
  // from the reader thread's debug log.
  testing::ScopedLogCapture cap("lib.openocd_wrapper");
  const std::string printed = "esc\x1b[2J bell\x07 tab\there\n";
  auto ocd = make_runner({{"fake_ocd_print", printed}});
  const OcdResult r = ocd.cmd("reset_with_still_bboot").options({{"timeout_ms", 5000}}).run_then_kill();
  EXPECT_THAT(r.output, HasSubstr(printed));
  std::vector<std::string> ocd_lines;
  for (const auto& m : cap.handler->messages()) {
    if (m.rfind("[OCD] ", 0) == 0) ocd_lines.push_back(m);
  }
  // The line feed is stripped before escaping, so no \x0a stands at the end.
  EXPECT_THAT(ocd_lines, Contains("[OCD] esc\\x1b[2J bell\\x07 tab\\x09here"));
  for (const auto& line : ocd_lines) {
    // The cast matters where char is signed: a byte from 0x80 up would be negative there and pass
    // for a control character.
    for (const char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << line;
  }
}

TEST(OpenocdEnvironment, OptionsBecomeVariables) {
  struct Row {
    OcdOptions opts;
    EnvTable expected;
  };
  // Known names get their own variable and type: timeout_ms is cut towards zero (2.9 gives 2, -2.9
  // gives -2) and " 0750 " is read as decimal 750, not octal. Other names are just upper-cased and
  // keep their value, so ratio stays 0.5.
  const std::vector<Row> rows = {
      {{{"timeout_ms", 5000}}, {{"WAIT_TIMEOUT_MS", "5000"}}},
      {{{"timeout_ms", 2.9}}, {{"WAIT_TIMEOUT_MS", "2"}}},
      {{{"timeout_ms", -2.9}}, {{"WAIT_TIMEOUT_MS", "-2"}}},
      {{{"timeout_ms", " 0750 "}}, {{"WAIT_TIMEOUT_MS", "750"}}},
      {{{"speed_khz", 1000}, {"signal", "go.sig"}}, {{"SPEED_KHZ", "1000"}, {"SIGNAL_FILE", "go.sig"}}},
      {{{"custom_opt", 1}, {"ratio", 0.5}}, {{"CUSTOM_OPT", "1"}, {"RATIO", "0.5"}}},
      {{{"timeout_ms", 1}, {"timeout_ms", nullptr}}, {}},  // none removes, in order
  };
  // Starting from an empty table makes the comparison exact: an additional variable would fail it
  // as well.
  for (const auto& row : rows) EXPECT_EQ(merge_env({}, row.opts), row.expected);

  // Text with a unit, a hex prefix, nothing at all and infinity have no whole-number reading, so
  // they are refused rather than turned into 0.
  for (const OcdValue& bad : {OcdValue("5s"), OcdValue("0x10"), OcdValue(""), OcdValue(std::numeric_limits<double>::infinity())}) {
    EXPECT_THROW(merge_env({}, {{"timeout_ms", bad}}), error::ValueError) << bad.text();
  }
  // Defaults are converted in the constructor, so a bad one fails there, before any run.
  EXPECT_THROW(OpenocdWrapper({.defaults = {{"speed_khz", "fast"}}}), error::ValueError);
}

TEST_F(OpenocdRunnerTest, RunEnvironmentMergesRunnerScopeCommandAndCallOptions) {
  ::setenv("MORVIK_INHERITED", "outer", 1);
  ::setenv("MORVIK_REPLACED", "outer", 1);
  auto ocd = make_runner({{"speed_khz", 100}, {"keep", "base"}});
  {
    // SPEED_KHZ goes from 100 to 200 here, to 300 in the inner scope, and back to 200 when the
    // throw destroys inner. This scope is declared outside the try block and stays in force for
    // the run below.
    auto scope = ocd.use({{"speed_khz", 200}});
    try {
      auto inner = ocd.use({{"speed_khz", 300}});
      throw std::runtime_error("leave both scopes");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ocd.base_env().at("SPEED_KHZ"), "200");
    // Within the command the later timeout_ms wins, so 1234 is what counts. The null for keep
    // removes the runner's default, and the option given to run_wait joins last.
    ocd.cmd("noop")
        .options({{"timeout_ms", 1}, {"timeout_ms", 1234}, {"keep", nullptr}, {"morvik_inherited", nullptr}})
        .run_wait({{"morvik_replaced", "inner"}});
  }
  // The destructor of the outer scope has put back the table saved before it, not the one the run
  // used.
  EXPECT_EQ(ocd.base_env().at("SPEED_KHZ"), "100");

  const auto env = record().env;
  EXPECT_EQ(env.at("SPEED_KHZ"), "200");
  EXPECT_EQ(env.at("WAIT_TIMEOUT_MS"), "1234");
  EXPECT_EQ(env.count("KEEP"), 0u);
  EXPECT_EQ(env.at("MORVIK_INHERITED"), "outer");  // removal only drops it from the run's own table
  EXPECT_EQ(env.at("MORVIK_REPLACED"), "inner");

  // The same option on the command and on the call: nothing starts.
  fs::remove(record_path());
  // The record was deleted first, so a new one would prove a start. The clash is found while the
  // environment is merged, before spawn() is called. Plain auto copies the command out of the
  // temporary that options() refers to; a reference would dangle.
  auto pending = ocd.cmd("noop").options({{"timeout_ms", 1}});
  EXPECT_THROW(pending.run_then_kill({{"timeout_ms", 2}}), error::TypeError);
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST(OpenocdReadyPattern, FirstMatchingLine) {
  const auto re = default_ready_pattern();
  struct Row {
    const char* line;
    bool ready;
  };
  // The pattern is searched anywhere in the line, in either case, with quotes optional and a line
  // feed counting as white space. "waiting for" followed by blanks alone fails because the name
  // needs at least one character.
  const std::vector<Row> rows = {
      {"waiting to be killed\n", true},
      {"Info : WAITING TO BE KILLED", true},
      {"waiting\tto  be\nkilled", true},
      {"Waiting for 'ocd_1.flag'", true},
      {"waiting for target", true},
      {"waiting for   \n", false},
      {"waiting to be", false},
      {"Info : only one transport option", false},
  };
  for (const auto& row : rows) EXPECT_EQ(re->search(row.line), row.ready) << row.line;
  // Linear in the line: a huge line is no danger to the reader thread.
  EXPECT_TRUE(re->search("waiting for " + std::string(2'000'000, 'x')));
}

// The wait in a then-kill run ends on a ready line or on the end of the output, whichever comes
// first; the two rows take one way each.
TEST_F(OpenocdRunnerTest, AnyReadyLineEndsTheRunAndAChildThatEndsFirstKeepsItsCode) {
  struct Row {
    OcdOptions opts;
    int returncode;
    std::string output;
  };
  const std::vector<Row> rows = {
      // An earlier line that matches the pattern ends the run before the script's own wording.
      {{{"fake_ocd_ready_line", "Info : Waiting for 'target' ..."}},
       -9,
       "Open On-Chip Debugger (stand-in)\nInfo : Waiting for 'target' ...\n"},
      {{{"fake_ocd_mode", "early_exit"}, {"fake_ocd_exit", 3}}, 3,
       "Open On-Chip Debugger (stand-in)\nError: No J-Link device found\n"},
  };
  for (const auto& row : rows) {
    auto ocd = make_runner(row.opts);
    const OcdResult r = ocd.cmd("reset_normal_boot").run_then_kill();
    // In the second row the child has already exited with 3 when the kill comes, and signalling an
    // ended child does not change its code.
    EXPECT_EQ(r, (OcdResult{row.returncode, row.output}));
    EXPECT_TRUE(testing::process_gone(record().pid));
  }
  EXPECT_TRUE(files_in(output_dir()).empty());
}

TEST_F(OpenocdRunnerTest, ChattyChildIsDrainedAndUndecodableBytesAreReplaced) {
  // Far more than a pipe holds, with bytes that are not UTF-8, before the ready wording.
  auto ocd = make_runner({{"fake_ocd_flood", 3'000'000}});
  // The main thread only waits for the exit here. Without the reader thread emptying the pipe
  // meanwhile, the child would block on a full pipe and the wait would never return.
  const OcdResult r = ocd.cmd("noop").run_wait();
  EXPECT_EQ(r.returncode, 0);
  EXPECT_GT(r.output.size(), 3'000'000u);
  // Each EF BF BD group is one U+FFFD in UTF-8, so two replacement characters are expected, not
  // one for the whole bad stretch.
  EXPECT_THAT(r.output, HasSubstr("Debug: noise 0 \xEF\xBF\xBD\xEF\xBF\xBD \n"));
  EXPECT_THAT(r.output, HasSubstr("\ncommand done\n"));
  EXPECT_EQ(r.output.find('\r'), std::string::npos);  // CR LF became a line feed
  EXPECT_TRUE(files_in(output_dir()).empty());
}

TEST_F(OpenocdRunnerTest, MissingProgramFailsWithTheStartErrorAndLeavesAnEmptyOutputFile) {
  OpenocdWrapper ocd;  // openocd/openocd does not exist here
  try {
    ocd.cmd("reset_normal_boot").options({{"timeout_ms", 5000}}).run_then_kill();
    FAIL() << "no error";
  } catch (const error::OsError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'openocd/openocd'");
  }
  const auto files = files_in(output_dir());
  // The output file is created before the program is started, so a failed start leaves it behind.
  // ASSERT guards the access to files[0].
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), 0u);
}

TEST_F(OpenocdRunnerTest, CtrlCWhileWaitingKillsAndReapsTheChild) {
  // The silent child gives no ready wording and does not end, so the run stays in its wait until
  // the interrupt arrives.
  auto ocd = make_runner({{"fake_ocd_mode", "silent"}});
  std::thread ctrl_c([&] {
    // The record shows that the child is up, so the interrupt meets a running process. The result
    // is not checked: after a timeout the interrupt is still sent, which keeps the run from
    // hanging.
    eventually([&] { return testing::read_fake_ocd_record(record_path()).has_value(); });
    lib::request_interrupt();
  });
  EXPECT_THROW(ocd.cmd("reset_with_still_bboot").run_then_kill(), error::KeyboardInterrupt);
  // Joined before clearing, so the request cannot be made after clear_interrupt() and spill over
  // into a later test.
  ctrl_c.join();
  lib::clear_interrupt();
  EXPECT_TRUE(testing::process_gone(record().pid));
  EXPECT_TRUE(files_in(output_dir()).empty());
}

// The program as a wrapper script that leaves a helper in the background (here holding the
// output open for 300 s) and then becomes the stand-in. A helper in the program's group ends with
// it; one that left the group is beyond reach, and the run ends all the same, with what was
// printed. Each case runs in a child with a time limit, so that a run held by its helper fails
// in seconds.
TEST_F(OpenocdRunnerTest, ARunEndsWithItsProgramWhateverHelperTheProgramLeft) {
  // The second goes on once its helper is in a session of its own.
  const std::string in_group = "sleep 300 &";
  // Field 6 of /proc/PID/stat is the session id, which equals the helper's own pid once setsid has
  // taken effect. Without the loop the program could end while the helper was still in its group
  // and be killed along with it.
  const std::string out_of_group =
      "setsid sleep 300 &\nuntil [ \"$(cut -d' ' -f6 /proc/$!/stat)\" = $! ]; do :; done";
  struct Case {
    std::string helper;  // how the helper starts
    bool in_group;
    std::function<OcdResult(OpenocdWrapper&)> run;
    std::string outcome;  // code, last line of the output
  };
  const auto then_kill = [](OpenocdWrapper& ocd) { return ocd.cmd("reset_normal_boot").run_then_kill(); };
  const std::vector<Case> cases = {
      {in_group, true, then_kill, "-9, waiting to be killed"},
      {out_of_group, false, then_kill, "-9, waiting to be killed"},
      {out_of_group, false, [](OpenocdWrapper& ocd) { return ocd.cmd("noop").run_wait(); }, "5, command done"},
      {out_of_group, false, [](OpenocdWrapper& ocd) { return ocd.cmd("hold").run_until().stop(); },
       "5, flag removed"},
  };
  const fs::path script = tmp_ / "openocd_wrapper.sh";
  const fs::path helper_pid = tmp_ / "helper_pid";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    testing::write_file(script, "#!/bin/sh\n" + c.helper + "\necho $! > '" + helper_pid.string() +
                                    "'\nexec '" + FAKE_OCD + "' \"$@\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const std::string outcome = testing::run_in_child(
        [&] {
          OpenocdWrapper ocd({.openocd_exe = script.string(), .defaults = {{"fake_ocd_exit", 5}}});
          const OcdResult r = c.run(ocd);
          const int helper = std::stoi(testing::read_file(helper_pid));
          // The in_group test comes first, so a helper outside the group, which is expected to
          // live on, costs no 20 s wait. The kill that follows keeps it from sleeping out its 300
          // s.
          const bool ended = c.in_group && testing::wait_until([&] { return testing::process_ended(helper); },
                                                               std::chrono::seconds(20));
          ::kill(helper, SIGKILL);
          // Drops the final line feed, then keeps what follows the previous one: "a\ncommand
          // done\n" gives "command done". With a single line rfind returns npos, and npos + 1 is
          // 0, so the whole line stays.
          std::string last = r.output.substr(0, r.output.size() - 1);
          last = last.substr(last.rfind('\n') + 1);
          return std::to_string(r.returncode) + ", " + last + (ended ? ", helper ended" : "");
        });
    EXPECT_EQ(outcome, c.outcome + (c.in_group ? ", helper ended" : ""));
  }
  EXPECT_TRUE(files_in(output_dir()).empty());
}

// Until runs: the working folder's name holds what a careless quoting would break.
class OpenocdUntilRunTest : public OpenocdRunnerTest {
 protected:
  // The flag file is created in the working folder, so these characters all end up in the path
  // that the TCL call must quote.
  OpenocdUntilRunTest() : OpenocdRunnerTest("dir with 'q' \"dq\" $HOME [x] {y} a;b \\ end") {}
};

TEST_F(OpenocdUntilRunTest, StopRemovesTheFlagAndCollectsTheChildsOwnEnd) {
  auto ocd = make_runner({{"fake_ocd_exit", 4}});
  // Atomic because the callback runs on the watcher thread, and declared before the handle because
  // the handle's destructor waits for that thread.
  std::atomic<int> aborted{0};
  OcdRun run = ocd.cmd("hold").run_until([&](OcdResult) { ++aborted; });
  const fs::path flag = run.flag_path();
  EXPECT_EQ(flag.parent_path(), fs::current_path());
  EXPECT_THAT(flag.filename().string(), ::testing::MatchesRegex("ocd_.+\\.flag"));
  EXPECT_TRUE(fs::exists(flag));
  EXPECT_TRUE(run.is_running());
  // The flag path is escaped and also put in double quotes; the name and the empty argument list
  // come first, as in the other kinds of run.
  EXPECT_EQ(record().args.at(8), "hold ;wait_file_remove \"" + tcl_quote(flag.generic_string()) + "\";exit;");

  const OcdResult r = run.stop();
  EXPECT_EQ(r.returncode, 4);  // the stand-in found the flag file by the quoted path and saw it go
  EXPECT_EQ(r.output,
            "Open On-Chip Debugger (stand-in)\nwaiting for '" + flag.string() + "' to be removed\nflag removed\n");
  EXPECT_FALSE(fs::exists(flag));
  EXPECT_FALSE(fs::exists(run.log_path()));
  EXPECT_FALSE(run.is_running());

  // Changing this copy must not reach the stored result, which the kill() below still returns
  // unchanged.
  OcdResult first = run.stop();
  first.output = "changed";
  EXPECT_EQ(run.kill(), r);  // later calls return equal copies
  EXPECT_TRUE(testing::process_gone(run.pid()));
  // Removing the flag ends the child, and then stop() and the watcher race to collect it. If the
  // watcher wins it calls the callback, so 0 and 1 are both right.
  EXPECT_LE(aborted.load(), 1);
}

TEST_F(OpenocdUntilRunTest, ChildThatEndsByItselfIsReportedOnce) {
  auto ocd = make_runner({{"fake_ocd_mode", "early_exit"}, {"fake_ocd_exit", 3}});
  // Guards reports, which the watcher thread fills. Both are declared before the handle, so they
  // outlive the callback.
  std::mutex m;
  std::vector<OcdResult> reports;
  testing::ScopedLogCapture cap("lib.openocd_wrapper");
  OcdRun run = ocd.cmd("hold").run_until([&](OcdResult r) {
    std::lock_guard g(m);
    reports.push_back(r);
    // The watcher swallows this; an exception leaving its thread would end the whole test program.
    throw std::runtime_error("the callback's own trouble");
  });
  // run_until() returns as soon as the child's output ends, which can be before the watcher has
  // collected the run and called back.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(m);
    return !reports.empty();
  }));
  const OcdResult expected{3, "Open On-Chip Debugger (stand-in)\nError: No J-Link device found\n"};
  EXPECT_EQ(reports.at(0), expected);
  EXPECT_FALSE(run.is_running());
  EXPECT_EQ(run.stop(), expected);
  EXPECT_FALSE(fs::exists(run.flag_path()));
  EXPECT_FALSE(fs::exists(run.log_path()));
  // The wait ended through the reader's end, not through a ready line, so the ready event was not
  // set.
  EXPECT_THAT(cap.handler->messages(), ::testing::Not(Contains("Ready wording detected")));
  // Counted again after stop(), which must not report a second time. The guard is declared last
  // and so released before the handle's destructor waits for the watcher.
  std::lock_guard g(m);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(OpenocdUntilRunTest, CallbackMayReleaseTheHandle) {
  auto ocd = make_runner({{"fake_ocd_mode", "early_exit"}, {"fake_ocd_exit", 3}});
  // What the callback touches is owned by the callback itself: the watcher still unlocks the
  // mutex after the test has seen the release, so nothing of it may live on the test's stack.
  struct Shared {
    std::mutex m;
    std::unique_ptr<OcdRun> owner;
    std::atomic<bool> released{false};
  };
  // The callback holds this object, which owns the handle, whose state holds the callback.
  // Resetting owner in the callback breaks that circle.
  const auto shared = std::make_shared<Shared>();
  {
    // Held until the handle is stored. The child may end at once, and without the lock the
    // callback could reset a still empty owner and leave the handle undestroyed.
    std::lock_guard g(shared->m);
    shared->owner = std::make_unique<OcdRun>(ocd.cmd("hold").run_until([shared](OcdResult) {
      std::lock_guard g2(shared->m);
      // The destructor sees that it runs on the watcher's thread and returns without waiting for
      // the watcher to finish, which would be waiting for itself.
      shared->owner.reset();  // the handle is destroyed on the watcher's own thread
      shared->released = true;
    }));
  }
  EXPECT_TRUE(eventually([&] { return shared->released.load(); }));
}

TEST_F(OpenocdUntilRunTest, KillAndLimitedStopEndAChildThatIgnoresTheFlag) {
  struct Row {
    const char* how;
    std::optional<double> stop_limit;  // none: kill()
    OcdOptions opts;
    int returncode;
  };
  // -15 is the terminate request (SIGTERM) ending the child; the last row ignores it and is killed
  // about 1 s later, hence -9.
  const std::vector<Row> rows = {
      {"kill", std::nullopt, {}, -9},
      {"stop(0): terminated", 0.0, {}, -15},
      {"stop(-1): terminate ignored, killed", -1.0, {{"fake_ocd_ignore_term", 1}}, -9},
  };
  for (const auto& row : rows) {
    OcdOptions opts = row.opts;
    opts.emplace_back("fake_ocd_mode", "stubborn");
    auto ocd = make_runner(opts);
    OcdRun run = ocd.cmd("hold").run_until();
    // Tests whether a limit is present, not its value, so the limit 0.0 still selects stop().
    const OcdResult r = row.stop_limit ? run.stop(row.stop_limit) : run.kill();
    EXPECT_EQ(r.returncode, row.returncode) << row.how;
    // The quoted word in this line matches the ready pattern, which is what lets run_until()
    // return for a child that does not watch the flag.
    EXPECT_EQ(r.output, "Open On-Chip Debugger (stand-in)\nwaiting for 'nothing'\n") << row.how;
    // The stubborn child does not react to the flag, but the file must be gone after kill() too:
    // collecting the run removes it.
    EXPECT_FALSE(fs::exists(run.flag_path())) << row.how;
    EXPECT_TRUE(testing::process_gone(run.pid())) << row.how;
  }
  EXPECT_TRUE(files_in(output_dir()).empty());
}

TEST_F(OpenocdUntilRunTest, LeavingTheScopeStopsTheRun) {
  auto ocd = make_runner();
  // Copied out of the handle, which no longer exists when the checks run.
  int pid = 0;
  fs::path flag;
  try {
    OcdRun run = ocd.cmd("hold").run_until();
    pid = run.pid();
    flag = run.flag_path();
    throw std::runtime_error("leave");
  } catch (const std::runtime_error& e) {
    // The handle's destructor stops the run during unwinding and lets no exception of its own out,
    // so the original one arrives intact.
    EXPECT_STREQ(e.what(), "leave");
  }
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_FALSE(fs::exists(flag));
  EXPECT_TRUE(files_in(output_dir()).empty());
}

// Debian's OpenOCD with its dummy adapter runs our script; the configuration initialises
// without scanning anything and opens no port.
class RealOpenocdTest : public OpenocdRunnerTest {
 protected:
  RealOpenocdTest() : OpenocdRunnerTest("real $x [y] \"q\" 'a' b;c \\ d") {
    // The base class has already created work_. init stands last because jtag_init must be
    // replaced and the ports disabled before it runs; show_args is defined here so that the
    // command can call it.
    testing::write_file(work_ / "dummy.cfg",
                        "adapter driver dummy\n"
                        "adapter speed 1000\n"
                        "transport select jtag\n"
                        "proc jtag_init {} {}\n"
                        "gdb_port disabled\n"
                        "tcl_port disabled\n"
                        "telnet_port disabled\n"
                        "proc show_args {args} { foreach a $args { echo \"ARG<$a>\" } }\n"
                        "init\n");
  }
  // Full paths replace the relative defaults, and the configuration path carries the odd folder
  // name as a process argument of its own, outside the TCL text.
  OpenocdWrapper real_runner() {
    return OpenocdWrapper({.openocd_exe = "openocd",
                           .cfg_path = (work_ / "dummy.cfg").string(),
                           .search_path = SCRIPTS_DIR,
                           .tcl_script = SCRIPTS_DIR + "/scripts.tcl"});
  }
};

TEST_F(RealOpenocdTest, ScriptsRunThenKillAndUntilRunsWithValuesIntact) {
  // "{x" and "y}" are unbalanced on purpose: wrapping such values in braces would not give valid
  // TCL, so they need backslashes.
  const std::vector<std::string> values = {"two words", "$HOME", "[exit 3]", "{x", "y}", "\"q\"", "a;b",
                                           "c:\\dir\\f.bin", "tab\tx", "line\nfeed", "", "end"};
  std::vector<OcdValue> args(values.begin(), values.end());
  std::string shown;
  // One ARG line for each value shows that none was split, joined or dropped; the empty value
  // gives "ARG<>", and the line feed breaks its own line in two.
  for (const auto& v : values) shown += "ARG<" + v + ">\n";

  auto ocd = real_runner();
  const OcdResult killed = ocd.cmd("show_args", args).run_then_kill();
  EXPECT_EQ(killed.returncode, -9);
  EXPECT_THAT(killed.output, HasSubstr(shown + "waiting to be killed\n"));
  EXPECT_TRUE(testing::no_children_left());

  OcdRun run = ocd.cmd("show_args", args).run_until();
  EXPECT_TRUE(run.is_running());
  const fs::path flag = run.flag_path();
  const OcdResult stopped = run.stop();
  EXPECT_EQ(stopped.returncode, 0);  // the script's wait ended with the flag and OpenOCD exited
  // The script prints the path after TCL has unquoted it, so equality with the plain path shows
  // that the folder's special characters survived.
  EXPECT_THAT(stopped.output, HasSubstr(shown + "waiting for '" + flag.string() + "' to be removed\n"));
  EXPECT_TRUE(testing::no_children_left());
  EXPECT_TRUE(files_in(output_dir()).empty());
}

TEST_F(RealOpenocdTest, ProbeConfigurationAndScriptLoad) {
  // Our own configuration and script load without error up to the command (which then fails
  // to find a probe, as there is none here).
  OpenocdWrapper ocd({.openocd_exe = "openocd",
                      .cfg_path = SCRIPTS_DIR + "/jlink_io.cfg",
                      .search_path = SCRIPTS_DIR,
                      .tcl_script = SCRIPTS_DIR + "/scripts.tcl"});
  // The blank in the argument needs quoting to reach echo as one word. Only the printed text is
  // checked, not the return code; the line feed in front of it shows that it starts a line.
  const OcdResult r = ocd.cmd("echo", {"configuration loaded"}).run_wait({{"timeout_ms", 77}});
  EXPECT_THAT(r.output, HasSubstr("\nconfiguration loaded\n"));
}

}  // namespace
}  // namespace morvik::reset_support
