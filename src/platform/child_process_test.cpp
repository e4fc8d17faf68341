#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error/plain_errors.h"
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
  // both. Run in a forked process of its own, with a limit so a fault cannot hang the suite.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    try {
      const auto child = ChildProcess::start({"/bin/sh", "-c", "echo out; echo err >&2"}, {});
      const std::string text = all_output(*child);
      const int rc = child->wait_uninterruptible();
      ::_exit(text == "out\nerr\n" && rc == 0 ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
