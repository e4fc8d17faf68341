#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "testing/child_step.h"
#include "testing/fake_openocd_record.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace morvik::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string FAKE_OCD = std::string(MORVIK_BINARY_DIR) + "/fake_openocd";

// The stand-in OpenOCD, silent until killed; its record shows when it runs its own code.
std::shared_ptr<ChildProcess> start_waiting_child(const fs::path& record) {
  return ChildProcess::start({FAKE_OCD}, {{"FAKE_OCD_MODE", "silent"}, {"FAKE_OCD_RECORD", record.string()}});
}

// Everything it printed, to the end of its output.
std::string all_output(ChildProcess& child) {
  std::string text;
  char buf[256];
  while (const std::size_t n = child.read_output(buf, sizeof buf)) text.append(buf, n);
  return text;
}

// Its output up to the first line end, which it is known to print.
std::string first_line(ChildProcess& child) {
  std::string text;
  char c = 0;
  while (text.find('\n') == std::string::npos && child.read_output(&c, 1) == 1) text.push_back(c);
  return text;
}

// A shell that leaves a helper running in the background and prints the helper's process id;
// `then` follows.
std::shared_ptr<ChildProcess> start_with_helper(const std::string& then) {
  return ChildProcess::start({"/bin/sh", "-c", "sleep 300 & echo $!; " + then}, {});
}

// The same with a helper in a session of its own, out of the child's group: the shell goes on
// once the helper is there.
std::shared_ptr<ChildProcess> start_with_helper_out_of_group(const std::string& then) {
  return ChildProcess::start(
      {"/bin/sh", "-c",
       "setsid sleep 300 & until [ \"$(cut -d' ' -f6 /proc/$!/stat)\" = $! ]; do :; done; echo $!; " + then},
      {});
}

// A generous deadline for a process to be gone once it has been sent SIGKILL.
bool ends_soon(int pid) {
  return testing::wait_until([&] { return testing::process_ended(pid); }, std::chrono::seconds(20));
}

TEST(ChildProcessStart, DescriptorsOfOursAboveStandardErrorStayBehind) {
  testing::TempDir tmp;
  // Descriptors the child must not get: one opened without close-on-exec, one a caller could
  // have left high up, and the read end of a pipe that would keep a writer from seeing EPIPE.
  const int plain = ::open((tmp / "held.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(plain, 3);
  const int high = ::fcntl(plain, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  const fs::path record = tmp / "record";
  const auto child = start_waiting_child(record);
  // Once the record is written the program runs its own code: the loader's files are closed.
  ASSERT_TRUE(testing::wait_until([&] { return testing::read_fake_ocd_record(record).has_value(); },
                                  std::chrono::seconds(20)));
  EXPECT_THAT(testing::open_descriptors(child->pid()), ElementsAre(0, 1, 2));
  child->kill();
  EXPECT_EQ(child->wait_uninterruptible(), -SIGKILL);
  for (const int fd : {plain, high, fds[0], fds[1]}) ::close(fd);
}

TEST(ChildProcessStart, OutputAndErrorReachThePipeWhenOursAreClosed) {
  // With our 1 and 2 closed the output pipe takes those numbers; the child must still get it on
  // both. Run in a child step of its own, with a limit so a fault cannot hang the suite.
  const std::string outcome = testing::run_in_child(
      [] {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        const auto child = ChildProcess::start({"/bin/sh", "-c", "echo out; echo err >&2"}, {});
        const std::string text = all_output(*child);
        const int rc = child->wait_uninterruptible();
        return "output '" + text + "', code " + std::to_string(rc);
      },
      std::chrono::seconds(10));
  EXPECT_EQ(outcome, "output 'out\nerr\n', code 0");
}

TEST(ChildProcessStart, ChildLeadsAGroupOfItsOwnWithInputFromDevNull) {
  testing::TempDir tmp;
  const fs::path record = tmp / "record";
  const std::string outcome = testing::run_in_child([&] {
    int input[2];
    if (::pipe(input) != 0 || ::dup2(input[0], STDIN_FILENO) < 0) return std::string("no pipe");
    const auto child = start_waiting_child(record);
    if (!testing::wait_until([&] { return testing::read_fake_ocd_record(record).has_value(); },
                             std::chrono::seconds(20))) {
      return std::string("not started");
    }
    const int pid = child->pid();
    const bool own_group = ::getpgid(pid) == pid && ::getpgid(pid) != ::getpgrp();
    const fs::path input_of_child = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0");
    child->kill();
    child->wait_uninterruptible();
    return std::string(own_group ? "own group" : "our group") + ", input " + input_of_child.string();
  });
  // Our own standard input is a pipe here.
  EXPECT_EQ(outcome, "own group, input /dev/null");
}

// What the child left running in its group ends with it, however it ends; its output then
// reaches its end. Each case runs in a child with a time limit: a helper that lived on would
// hold the output open for 300 s.
TEST(ChildProcessGroup, HelpersEndWithTheChild) {
  struct Case {
    const char* name;
    std::string then;            // what the shell does after starting its helper
    void (*end)(ChildProcess&);  // what the caller does to end it
    int code;
  };
  const std::vector<Case> cases = {
      {"killed", "exec sleep 300", [](ChildProcess& c) { c.kill(); }, -SIGKILL},
      {"terminated", "exec sleep 300", [](ChildProcess& c) { c.terminate(); }, -SIGTERM},
      {"ends by itself", "exit 3", [](ChildProcess&) {}, 3},
  };
  for (const auto& c : cases) {
    const std::string outcome = testing::run_in_child(
        [&] {
          const auto child = start_with_helper(c.then);
          const int helper = std::stoi(first_line(*child));
          c.end(*child);
          const int code = child->wait_uninterruptible();
          const std::string rest = all_output(*child);
          const bool ended = ends_soon(helper);
          if (!ended) ::kill(helper, SIGKILL);
          return "code " + std::to_string(code) + ", more output '" + rest + "', helper " +
                 (ended ? "ended" : "still running");
        });
    EXPECT_EQ(outcome, "code " + std::to_string(c.code) + ", more output '', helper ended") << c.name;
  }
}

// A helper that left the child's group holds the output open beyond its reach: a read that
// waits for more is told that the output has ended once it is abandoned.
TEST(ChildProcessGroup, AbandonedOutputEndsAReadThatWaits) {
  const std::string outcome = testing::run_in_child(
      [] {
        const auto child = start_with_helper_out_of_group("exec sleep 300");
        const int helper = std::stoi(first_line(*child));
        child->kill();
        const int code = child->wait_uninterruptible();
        std::string rest = "not read";
        std::thread reader([&] { rest = all_output(*child); });
        child->abandon_output();
        reader.join();
        const bool out_of_reach = !testing::process_ended(helper);
        ::kill(helper, SIGKILL);
        return "code " + std::to_string(code) + ", more output '" + rest + "', helper " +
               (out_of_reach ? "out of reach" : "ended");
      });
  EXPECT_EQ(outcome, "code -9, more output '', helper out of reach");
}

// A child still running when this process calls exit() is ended with its group.
TEST(ChildProcessGroup, ExitEndsTheGroupOfAChildStillRunning) {
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  testing::ChildStep step([&] {
    ::close(ids[0]);
    int pair[2] = {0, 0};
    try {
      const auto child = start_with_helper("exec sleep 300");
      pair[0] = child->pid();
      pair[1] = std::stoi(first_line(*child));
    } catch (...) {
    }
    static_cast<void>(::write(ids[1], pair, sizeof pair));
    std::exit(0);  // the child object is gone, the child itself is not reaped
    return std::string();
  });
  ::close(ids[1]);
  int pair[2] = {0, 0};
  ASSERT_EQ(::read(ids[0], pair, sizeof pair), static_cast<ssize_t>(sizeof pair));
  ::close(ids[0]);
  static_cast<void>(step.result());  // reaped
  ASSERT_GT(pair[0], 0);
  ASSERT_GT(pair[1], 0);
  EXPECT_TRUE(ends_soon(pair[0]));
  const bool helper_ended = ends_soon(pair[1]);
  EXPECT_TRUE(helper_ended);
  if (!helper_ended) ::kill(pair[1], SIGKILL);
}

TEST(ChildProcessStart, ChildEndsWithTheThreadThatStartedIt) {
  testing::TempDir tmp;
  const fs::path record = tmp / "record";
  std::shared_ptr<ChildProcess> child;
  std::thread([&] { child = start_waiting_child(record); }).join();
  ASSERT_TRUE(child);
  // The waiting child never ends by itself: only the death signal can end it.
  EXPECT_TRUE(testing::wait_until([&] { return child->poll().has_value(); }, std::chrono::seconds(20)));
  child->kill();
  EXPECT_EQ(child->wait_uninterruptible(), -SIGKILL);
}

TEST(ChildProcessStart, ProgramLookupAndStartFailures) {
  testing::TempDir tmp;
  testing::write_file(tmp / "not_executable", "#!/bin/sh\n");
  ::chmod((tmp / "not_executable").c_str(), 0644);
  struct Case {
    std::string program;
    std::string error;  // empty: it starts
  };
  const std::vector<Case> cases = {
      {"sh", ""},  // looked up in PATH
      {"/bin/sh", ""},
      {"no-such-program-anywhere", "[Errno 2] No such file or directory: 'no-such-program-anywhere'"},
      {(tmp / "missing").string(), "[Errno 2] No such file or directory: '" + (tmp / "missing").string() + "'"},
      {(tmp / "not_executable").string(),
       "[Errno 13] Permission denied: '" + (tmp / "not_executable").string() + "'"},
      {tmp.path().string(), "[Errno 13] Permission denied: '" + tmp.path().string() + "'"},
      // The name quoted as every error text quotes a path.
      {"it's\tno-such-program", "[Errno 2] No such file or directory: \"it's\\tno-such-program\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    if (c.error.empty()) {
      const auto child = ChildProcess::start({c.program, "-c", "echo started"}, {});
      EXPECT_EQ(all_output(*child), "started\n");
      EXPECT_EQ(child->wait_uninterruptible(), 0);
    } else {
      try {
        ChildProcess::start({c.program}, {});
        ADD_FAILURE() << "started";
      } catch (const error::OsError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  EXPECT_TRUE(testing::no_children_left());  // a failed start leaves no child behind
}

}  // namespace
}  // namespace morvik::platform
