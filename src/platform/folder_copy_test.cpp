#include "platform/folder_copy.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "error/plain_errors.h"
#include "testing/child_step.h"
#include "testing/deep_tree.h"
#include "testing/permission_events.h"
#include "testing/temp_dir.h"

namespace morvik::platform {
namespace {

namespace fs = std::filesystem;
using testing::file_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A working folder with logs/tool to copy, and a folder outside it that no copy may change.
class FolderCopyTest : public ::testing::Test {
 protected:
  FolderCopyTest() {
    fs::create_directories("logs/tool/session/deep");
    write_file("logs/tool/session/main.log", "main log");
    ::chmod("logs/tool/session/main.log", 0640);
    write_file("logs/tool/session/deep/run.sh", "#!/bin/sh\n");
    ::chmod("logs/tool/session/deep/run.sh", 0755);
    write_file(outside / "victim", "victim");
  }
  void copy() { copy_folder(fs::absolute("logs/tool"), "logs", "tool_fail/2/tool"); }

  TempDir dir;
  testing::ScopedCwd cwd{dir.path()};
  TempDir outside;
  const fs::path copied = "logs/tool_fail/2/tool";
};

TEST_F(FolderCopyTest, FilesKeepTheirModesLinksStayLinksOtherEntriesAreSkipped) {
  fs::create_symlink(".", "logs/tool/selfloop");
  fs::create_symlink(outside.path(), "logs/tool/outside");
  fs::create_symlink("nowhere", "logs/tool/session/dangling");
  ASSERT_EQ(::mkfifo("logs/tool/session/fifo", 0644), 0);  // opening it would wait for a writer
  copy();

  EXPECT_EQ(read_file(copied / "session/main.log"), "main log");
  EXPECT_EQ(mode_of(copied / "session/main.log"), 0640u);
  EXPECT_EQ(read_file(copied / "session/deep/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(copied / "session/deep/run.sh"), 0755u);
  for (const auto& [link, target] : std::vector<std::pair<std::string, fs::path>>{
           {"selfloop", "."}, {"outside", outside.path()}, {"session/dangling", "nowhere"}}) {
    ASSERT_TRUE(fs::is_symlink(copied / link)) << link;
    EXPECT_EQ(fs::read_symlink(copied / link), target) << link;
  }
  EXPECT_EQ(file_names(copied / "session"), (std::vector<std::string>{"dangling", "deep", "main.log"}));
  EXPECT_EQ(file_names(outside.path()), std::vector<std::string>{"victim"});

  // A second copy replaces what the source holds and keeps what only the copy holds.
  write_file("logs/tool/session/main.log", "changed");
  write_file(copied / "session/kept.txt", "kept");
  copy();
  EXPECT_EQ(read_file(copied / "session/main.log"), "changed");
  EXPECT_EQ(read_file(copied / "session/kept.txt"), "kept");
}

TEST_F(FolderCopyTest, NothingPlantedAtTheDestinationIsWrittenThrough) {
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const fs::path victim = outside / "victim";
  const std::vector<Case> cases = {
      {"link where a file goes", [&] { fs::create_symlink(victim, copied / "session/main.log"); }},
      {"dangling link where a file goes",
       [&] { fs::create_symlink(outside / "made", copied / "session/main.log"); }},
      {"link where a copied folder goes", [&] { fs::create_symlink(outside.path(), copied / "session/deep"); }},
      {"link where the copy goes",
       [&] {
         fs::remove_all(copied);
         fs::create_symlink(outside.path(), copied);
       }},
      {"link above the copy",
       [&] {
         fs::remove_all("logs/tool_fail");
         fs::create_directory("logs/tool_fail");
         fs::create_symlink(outside.path(), "logs/tool_fail/2");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("logs/tool_fail");
    fs::create_directories(copied / "session");
    c.plant();
    copy();
    EXPECT_EQ(file_names(outside.path()), std::vector<std::string>{"victim"});
    EXPECT_EQ(read_file(victim), "victim");
    for (const fs::path& folder : {fs::path("logs/tool_fail/2"), copied, copied / "session"}) {
      EXPECT_FALSE(fs::is_symlink(folder)) << folder;
    }
    EXPECT_FALSE(fs::is_symlink(copied / "session/main.log"));
    EXPECT_EQ(read_file(copied / "session/main.log"), "main log");
    EXPECT_EQ(read_file(copied / "session/deep/run.sh"), "#!/bin/sh\n");
    // No temporary name left behind.
    EXPECT_EQ(file_names(copied / "session"), (std::vector<std::string>{"deep", "main.log"}));
  }
}

TEST_F(FolderCopyTest, FailuresAreOsErrorsNamingThePath) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"file where the fail folder goes", [] { write_file("logs/tool_fail", "a file"); },
       "[Errno 20] Not a directory: 'logs/tool_fail'"},
      {"folder where a file goes",
       [&] {
         fs::create_directories(copied / "session/main.log");
         write_file(copied / "session/main.log/inside", "x");
       },
       "[Errno 21] Is a directory: 'logs/tool_fail/2/tool/session/main.log'"},
      {"source gone", [] { fs::remove_all("logs/tool"); },
       "[Errno 2] No such file or directory: '" + fs::absolute("logs/tool").string() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("logs");
    fs::create_directories("logs/tool/session");
    write_file("logs/tool/session/main.log", "main log");
    c.prepare();
    try {
      copy();
      ADD_FAILURE() << "no error";
    } catch (const error::OsError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    if (fs::is_directory(copied / "session")) {
      EXPECT_EQ(file_names(copied / "session"), std::vector<std::string>{"main.log"});
    }
  }
}

// The copy of logs/tool in a child process (testing::ChildStep) that may open no more than
// `spare` descriptors beyond those it starts with and that is ended after a minute: a walk that
// runs out of descriptors or goes round in circles fails the test instead of hanging it. Its text
// is "copied", with ", leaving out <path>" for the first folder too deep to follow, or
// "OsError: <what>".
std::string copy_in_child(int spare) {
  return testing::run_in_child(
      [&] {
        int highest = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
        const auto most = static_cast<rlim_t>(highest + 1 + spare);
        const rlimit limit{most, most};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("<no descriptor limit>");
        try {
          const fs::path too_deep = copy_folder(fs::absolute("logs/tool"), "logs", "tool_fail/2/tool").too_deep;
          return "copied" + (too_deep.empty() ? std::string() : ", leaving out " + too_deep.string());
        } catch (const error::OsError& e) {
          return std::string("OsError: ") + e.what();
        }
      },
      std::chrono::seconds(60));
}

// Trees far deeper than any log folder; rm removes them, as the temporary folder's own removal
// cannot follow them.
class DeepFolderCopyTest : public FolderCopyTest {
 protected:
  ~DeepFolderCopyTest() override { testing::remove_tree(dir.path() / "logs"); }
};

// The walk keeps a few levels open and reopens the others when it climbs back: every level must
// go on with its listing where it stopped, nothing lost, and without running out of descriptors
// (a walk holding each level open needs two per level). The names differ from level to level so
// that the chain's folder is listed at different places among them.
TEST_F(DeepFolderCopyTest, DeepTreeIsCopiedWholeWithFewDescriptors) {
  constexpr std::size_t LEVELS = 3000;
  testing::make_chain("logs/tool", LEVELS, [](int folder, std::size_t level) {
    testing::write_at(folder, fmt::format("{}.log", level), "file");
    const std::string side = fmt::format("side{}", level);
    ASSERT_EQ(::mkdirat(folder, side.c_str(), 0750), 0);
    const int side_folder = ::openat(folder, side.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    testing::write_at(side_folder, "s.log", "side file");
    ::close(side_folder);
  });
  EXPECT_EQ(copy_in_child(100), "copied");

  std::vector<std::size_t> wrong;
  const std::size_t levels = testing::walk_chain(copied, [&](int folder, std::size_t level) {
    const int side = ::openat(folder, fmt::format("side{}", level).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool whole =
        testing::read_at(folder, fmt::format("{}.log", level)) == "file" && testing::read_at(side, "s.log") == "side file";
    if (side >= 0) ::close(side);
    if (!whole && wrong.size() < 5) wrong.push_back(level);
  });
  EXPECT_EQ(levels, LEVELS);
  EXPECT_EQ(wrong, std::vector<std::size_t>{});
  EXPECT_EQ(read_file(copied / "session/main.log"), "main log");
}

TEST_F(DeepFolderCopyTest, TreeDeeperThanTheWalkFollowsIsCopiedAsFarAsItGoes) {
  testing::make_chain("logs/tool", MAX_COPY_DEPTH + 2,
                      [](int folder, std::size_t level) { testing::write_at(folder, "f.log", std::to_string(level)); });
  const std::string result = copy_in_child(100);

  std::string bottom;
  EXPECT_EQ(testing::walk_chain(copied, [&](int folder, std::size_t) { bottom = testing::read_at(folder, "f.log"); }),
            MAX_COPY_DEPTH);
  EXPECT_EQ(bottom, std::to_string(MAX_COPY_DEPTH));
  EXPECT_EQ(read_file(copied / "session/main.log"), "main log");
  // The first folder left out, by its first and last components.
  std::vector<std::string> parts;
  for (const auto& part : fs::absolute("logs/tool")) parts.push_back(part.string());
  parts.resize(parts.size() + MAX_COPY_DEPTH + 1, "d");
  fs::path expected;
  for (std::size_t i = 0; i < 6; ++i) expected /= parts[i];
  expected /= "...";
  for (std::size_t i = parts.size() - 5; i < parts.size(); ++i) expected /= parts[i];
  EXPECT_EQ(result, "copied, leaving out " + expected.string());

  // A failure down there names the path the same way.
  int folder = ::open(copied.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t level = 0; level < MAX_COPY_DEPTH; ++level) {
    const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = next;
  }
  ASSERT_EQ(::unlinkat(folder, "f.log", 0), 0);
  ASSERT_EQ(::mkdirat(folder, "f.log", 0755), 0);
  ASSERT_EQ(::mkdirat(folder, "f.log/inside", 0755), 0);
  ::close(folder);
  EXPECT_EQ(copy_in_child(100), "OsError: [Errno 21] Is a directory: 'logs/tool_fail/2/tool/d/d/.../d/d/d/d/f.log'");
}

// A folder near the top, whose parent the walk has long closed, moved out of the copied tree while
// the walk is deep below it: climbing back through ".." then leads to the folder it was moved to,
// not to the one the walk left, and the copy stops there rather than go on with that folder's
// files. The walk waits in the open of the deepest file (a fanotify permission event) while the
// folder is moved.
TEST_F(DeepFolderCopyTest, AFolderMovedOutWhileTheWalkIsBelowItIsNotContinuedElsewhere) {
  constexpr std::size_t LEVELS = 40;  // more than the walk keeps open
  testing::make_chain("logs/tool", LEVELS, [](int folder, std::size_t level) {
    if (level == LEVELS) testing::write_at(folder, "deep.log", "deep");
  });
  fs::path deep_file = "logs/tool";
  for (std::size_t level = 0; level < LEVELS; ++level) deep_file /= testing::CHAIN_FOLDER;
  deep_file /= "deep.log";
  const fs::path moved = outside / "moved";
  std::string move_error;
  testing::PermissionEvents events(deep_file, FAN_OPEN_PERM, [&](int) {
    if (fs::exists(moved)) return;
    std::error_code ec;
    fs::rename(fs::path("logs/tool") / testing::CHAIN_FOLDER / testing::CHAIN_FOLDER, moved, ec);
    if (ec) move_error = ec.message();
    write_file(outside / "planted.log", "from outside");
  });
  if (!events.error().empty()) GTEST_SKIP() << events.error();
  std::string thrown;
  try {
    copy();
  } catch (const error::OsError& e) {
    thrown = e.what();
  }
  events.stop();
  EXPECT_EQ(move_error, "");
  EXPECT_EQ(thrown, "[Errno 2] No such file or directory: '" + (fs::absolute("logs/tool") / "d").string() + "'");
  // Nothing of the folder the walk was moved into reached the copy.
  EXPECT_EQ(file_names(copied / testing::CHAIN_FOLDER), std::vector<std::string>{testing::CHAIN_FOLDER});
  EXPECT_EQ(file_names(outside.path()), (std::vector<std::string>{"moved", "planted.log", "victim"}));
}

}  // namespace
}  // namespace morvik::platform
