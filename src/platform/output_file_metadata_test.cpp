// What a file that an output replaces keeps: its owner and group, its extended attributes and
// ACL, its mode; and what the temporary file shows others before it has them.
#include "platform/output_file.h"

#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/output_file_test_support.h"
#include "testing/child_step.h"
#include "testing/permission_events.h"
#include "testing/temp_dir.h"

namespace morvik::platform::output_file_test {
namespace {

TEST(OutputFile, AFileInASharedGroupFolderKeepsItsOwnerAndGroup) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const gid_t team = 5000;
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), 0, team), 0);
  fs::permissions(shared, fs::perms(0770));
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  // The set-id bits survive only where the mode comes after the group: a chown by an ordinary
  // user clears them.
  const std::vector<Case> cases = {{"mine.qvr", 65534, 0660},
                                   {"setuid.qvr", 65534, 04755},
                                   {"setgid.qvr", 65534, 02770},
                                   {"theirs.qvr", 1234, 0660}};
  for (const Case& c : cases) {
    write_file(shared / c.name, "old");
    ASSERT_EQ(::chown((shared / c.name).c_str(), c.owner, team), 0);
    ASSERT_EQ(::chmod((shared / c.name).c_str(), c.mode), 0);
  }
  const ino_t theirs = inode(shared / "theirs.qvr");
  EXPECT_EQ(as_other_user([&] {
              for (const Case& c : cases) save(shared / c.name, std::string("new ") + c.name);
            },
                          {team}),
            "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const struct stat st = link_status(shared / c.name);
    EXPECT_EQ(read_file(shared / c.name), std::string("new ") + c.name);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, team);
    EXPECT_EQ(fmt::format("{:04o}", st.st_mode & 07777), fmt::format("{:04o}", c.mode));
  }
  // Another user's file cannot be replaced by one of the writer's: it is written in place.
  EXPECT_EQ(inode(shared / "theirs.qvr"), theirs);
  EXPECT_EQ(testing::file_names(shared),
            (std::vector<std::string>{"mine.qvr", "setgid.qvr", "setuid.qvr", "theirs.qvr"}));
}

// The temporary file is readable by its writer alone until it has the old file's mode: another
// user must not open the new content of a private file in between. Every open of a file in the folder waits for this test's answer (a fanotify permission event),
// so the temporary file's mode is read as it is made, before a byte of it is written. A copy of
// an old file is the writer's alone; a new file shows no one more than the finished file will.
TEST(OutputFile, TheTemporaryFileIsCreatedPrivate) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing 0600" : "new");
    TempDir dir;
    const fs::path out = dir / "private.qvr";
    if (existing) {
      write_file(out, "old");
      fs::permissions(out, fs::perms(0600));
    }
    std::string temporary;
    mode_t created = 0;
    testing::PermissionEvents events(dir.path(), FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, [&](int fd) {
      const std::string name = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd)).filename();
      struct stat st {};
      if (temporary.empty() && name.rfind(".private.qvr.", 0) == 0 && ::fstat(fd, &st) == 0) {
        temporary = name;
        created = st.st_mode & 07777;
      }
    });
    if (!events.error().empty()) GTEST_SKIP() << events.error();
    // In a child with a time limit: a test thread that stopped answering would leave the save
    // waiting for good.
    EXPECT_EQ(testing::run_in_child(
                  [&] {
                    ::umask(022);
                    return thrown_by([&] { save(out, pattern(1 << 20)); });
                  },
                  std::chrono::seconds(60)),
              "");
    events.stop();
    ASSERT_FALSE(temporary.empty());
    if (existing) {
      EXPECT_EQ(created & 077, 0u) << std::oct << created;
    } else {
      EXPECT_EQ(created, 0644u) << std::oct << created;
    }
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(existing ? 0600 : 0644));
  }
}

// An ACL that gives a named user more than the group, and a user attribute: both stay, and so do
// the effective permissions, after a save through a temporary file.
TEST(OutputFile, AFileKeepsItsAclAndExtendedAttributes) {
  TempDir dir;
  const fs::path out = dir / "acl.qvr";
  write_file(out, "old");
  fs::permissions(out, fs::perms(0640));
  const std::string q = "'" + out.string() + "'";
  if (shell("setfacl -m u:nobody:rw,g::r,m::rw " + q) == "<failed>" ||
      ::setxattr(out.c_str(), "user.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "no ACLs or user attributes here";
  }
  const std::string acl = shell("getfacl -n -p -e " + q);
  const ino_t before = inode(out);
  save(out, "new");
  EXPECT_NE(inode(out), before);  // replaced through a temporary file, not written in place
  EXPECT_EQ(read_file(out), "new");
  EXPECT_EQ(shell("getfacl -n -p -e " + q), acl);
  EXPECT_NE(acl.find("user:65534:rw-"), std::string::npos) << acl;
  EXPECT_EQ(attribute(out, "user.note"), "kept");
  EXPECT_EQ(testing::file_names(dir.path()), std::vector<std::string>{"acl.qvr"});
}

// In a folder with a default ACL a new file gets what open(O_CREAT) gives it there (the ACL, not
// the umask), and an old file without an ACL keeps none.
TEST(OutputFile, AFolderWithADefaultAclGivesNewFilesItsAclAndOldOnesNone) {
  TempDir dir;
  const fs::path team = dir / "team";
  fs::create_directory(team);
  const fs::path plain = team / "plain.qvr";
  write_file(plain, "old");
  fs::permissions(plain, fs::perms(0640));
  if (shell("setfacl -d -m u::rw,g::rw,o::-,u:nobody:rw '" + team.string() + "'") == "<failed>") {
    GTEST_SKIP() << "no ACLs here";
  }
  write_file(team / "reference.qvr", "made by open()");
  const mode_t old_umask = ::umask(077);  // ignored where the folder has a default ACL
  save(team / "new.qvr", "new");
  save(plain, "new");
  ::umask(old_umask);
  const auto acl_of = [&](const std::string& name) { return shell("getfacl -n -c -e '" + (team / name).string() + "'"); };
  EXPECT_EQ(acl_of("new.qvr"), acl_of("reference.qvr"));
  EXPECT_NE(acl_of("new.qvr").find("user:65534:rw-"), std::string::npos) << acl_of("new.qvr");
  EXPECT_EQ(fs::status(team / "new.qvr").permissions(), fs::status(team / "reference.qvr").permissions());
  EXPECT_EQ(attribute(plain, "system.posix_acl_access"), "<none>");
  EXPECT_EQ(fs::status(plain).permissions(), fs::perms(0640));
}

}  // namespace
}  // namespace morvik::platform::output_file_test
