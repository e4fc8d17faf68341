#include "platform/folder_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "error/plain_errors.h"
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

}  // namespace
}  // namespace morvik::platform
