#include "platform/output_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "testing/child_step.h"
#include "testing/permission_events.h"
#include "testing/pty_pair.h"
#include "testing/temp_dir.h"

namespace morvik::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Writer {
  const char* name;
  std::function<void(const fs::path&, std::string_view)> write;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"save", [](const fs::path& p, std::string_view d) { save_output_file(p, d); }},
      {"recreate", [](const fs::path& p, std::string_view d) { recreate_output_file(p, d, 0); }},
      {"merge", [](const fs::path& p, std::string_view d) { merge_output_file(p, d, 0); }},
      {"export", [](const fs::path& p, std::string_view d) { export_output_file(p, d); }},
  };
  return all;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

struct stat status_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

ino_t inode(const fs::path& p) { return status_of(p).st_ino; }

char first_byte(const fs::path& p) {
  char c = 0;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::read(fd, &c, 1);
    ::close(fd);
  }
  return c;
}

// What `step` threw ("" when it returned).
std::string thrown_by(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A write into a pipe whose reader has left fails with EPIPE instead of ending the test program.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() : old_(std::signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoreSigpipe() { std::signal(SIGPIPE, old_); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  void (*old_)(int);
};

// Ends the test program with a message when what it guards hangs (a FIFO whose other end never
// comes), instead of leaving it to the ctest limit.
class HangLimit {
 public:
  explicit HangLimit(unsigned seconds) {
    std::signal(SIGALRM, on_alarm);
    ::alarm(seconds);
  }
  ~HangLimit() {
    ::alarm(0);
    std::signal(SIGALRM, SIG_DFL);
  }
  HangLimit(const HangLimit&) = delete;
  HangLimit& operator=(const HangLimit&) = delete;

 private:
  static void on_alarm(int) {
    static const char text[] = "the test hung: ended by its hang limit\n";
    (void)!::write(2, text, sizeof text - 1);
    ::_exit(1);
  }
};

TEST(OutputFile, WhatIsNoRegularFileIsWrittenInPlaceAndKept) {
  const HangLimit limit(20);
  const std::string data = pattern(100000);  // more than a pipe or a terminal buffers
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    // A FIFO with a reader.
    testing::FifoReader fifo(dir / "fifo");
    w.write(fifo.path(), data);
    EXPECT_EQ(fifo.received(), data);
    EXPECT_TRUE(fs::is_fifo(fifo.path()));

    // A character device behind a symbolic link: the terminal's far end gets the bytes.
    testing::PtyPair pty;
    const fs::path link = dir / "terminal";
    fs::create_symlink(pty.slave_path(), link);
    Bytes from_master;
    std::thread far_end([&] { from_master = pty.read_exact(data.size(), std::chrono::seconds(30)); });
    w.write(link, data);
    far_end.join();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_character_file(pty.slave_path()));
    EXPECT_EQ(std::string(from_master.begin(), from_master.end()), data);
    EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"fifo", "terminal"}));
  }
}

TEST(OutputFile, AFifoReaderThatLeavesEndsTheWriteWithBrokenPipe) {
  const HangLimit limit(20);
  const IgnoreSigpipe ignore;
  const std::string data = pattern(1 << 20);  // far more than the pipe holds
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    testing::FifoReader fifo(dir / "fifo", 100);
    EXPECT_EQ(thrown_by([&] { w.write(fifo.path(), data); }),
              "[Errno 32] Broken pipe: '" + fifo.path().string() + "'");
    EXPECT_EQ(fifo.received(), data.substr(0, 100));
    EXPECT_TRUE(fs::is_fifo(fifo.path()));
  }
}

TEST(OutputFile, SymbolicLinksAndRegularFiles) {
  TempDir dir;
  const fs::path target = dir / "target.bin";
  const fs::path link = dir / "link.bin";
  const auto fresh = [&] {
    fs::remove(link);
    write_file(target, "0123456789");
    fs::permissions(target, fs::perms(0640));
    fs::create_symlink("target.bin", link);
  };

  // A save writes where open() would: into the link's target; the link stays.
  fresh();
  save_output_file(link, "saved");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "saved");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));

  // So does a new dump: the link stays and leads to the new content.
  fresh();
  recreate_output_file(link, "new", 2);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), std::string("\0\0new", 5));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));

  // A merge writes into the existing file in place, through the link.
  fresh();
  const ino_t before = inode(target);
  merge_output_file(link, "AB", 3);
  merge_output_file(link, "Z", 12);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(inode(target), before);
  EXPECT_EQ(read_file(target), std::string("012AB56789\0\0Z", 13));

  // A regular file replaced by a new one keeps its mode.
  recreate_output_file(target, "", 4);
  EXPECT_EQ(read_file(target), std::string(4, '\0'));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  // A merge into a missing file makes a new one.
  merge_output_file(dir / "missing.bin", "xy", 1);
  EXPECT_EQ(read_file(dir / "missing.bin"), std::string("\0xy", 3));
  EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"link.bin", "missing.bin", "target.bin"}));
}

TEST(OutputFile, LinksAreFollowedAsOpenFollowsThem) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    // Loops are refused and stay as they were.
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    fs::create_symlink("self", dir / "self");
    for (const char* name : {"a", "self"}) {
      EXPECT_EQ(thrown_by([&] { w.write(dir / name, "x"); }),
                "[Errno 40] Too many levels of symbolic links: '" + (dir / name).string() + "'");
    }
    EXPECT_EQ(fs::read_symlink(dir / "a"), "b");
    EXPECT_EQ(fs::read_symlink(dir / "b"), "a");
    EXPECT_EQ(fs::read_symlink(dir / "self"), "self");

    // A dangling link: the file is made where it leads.
    fs::create_directory(dir / "sub");
    fs::create_symlink("sub/made.bin", dir / "dangling");
    w.write(dir / "dangling", "made");
    EXPECT_EQ(fs::read_symlink(dir / "dangling"), "sub/made.bin");
    EXPECT_EQ(read_file(dir / "sub" / "made.bin"), "made");

    // A socket is refused as open() refuses it.
    const fs::path socket_path = dir / "sock";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(thrown_by([&] { w.write(socket_path, "x"); }),
              "[Errno 6] No such device or address: '" + socket_path.string() + "'");
    ::close(sock);
    EXPECT_TRUE(fs::is_socket(socket_path));

    // A descriptor's link to a file that has no name any more is written through the descriptor,
    // not turned into a file named after the link's text.
    write_file(dir / "sub" / "gone.bin", "old content");
    const int fd = ::open((dir / "sub" / "gone.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fs::remove(dir / "sub" / "gone.bin");
    w.write("/proc/self/fd/" + std::to_string(fd), "NEW");
    char back[32] = {};
    const ssize_t n = ::pread(fd, back, sizeof back, 0);
    ::close(fd);
    EXPECT_EQ(std::string(back, n > 0 ? static_cast<std::size_t>(n) : 0),
              std::string(w.name) == "merge" ? "NEW content" : "NEW");

    // One to a file that still has its name is written through the descriptor too: whoever holds
    // the file open (our own standard output, say) keeps it, rather than a file that replaced it.
    write_file(dir / "sub" / "open.bin", "old content");
    const int open_fd = ::open((dir / "sub" / "open.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open_fd, 0);
    const ino_t open_inode = inode(dir / "sub" / "open.bin");
    w.write("/proc/self/fd/" + std::to_string(open_fd), "NEW");
    ::close(open_fd);
    EXPECT_EQ(inode(dir / "sub" / "open.bin"), open_inode);
    EXPECT_EQ(read_file(dir / "sub" / "open.bin"), std::string(w.name) == "merge" ? "NEW content" : "NEW");
    EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"a", "b", "dangling", "self", "sock", "sub"}));
    EXPECT_EQ(testing::file_names(dir / "sub"), (std::vector<std::string>{"made.bin", "open.bin"}));
  }
}

TEST(OutputFile, CtrlCBetweenChunksLeavesTheOldFile) {
  TempDir dir;
  const fs::path out = dir / "out.bin";
  write_file(out, "old");
  lib::request_interrupt();
  EXPECT_THROW(save_output_file(out, pattern(8 << 20)), error::KeyboardInterrupt);
  lib::clear_interrupt();
  EXPECT_EQ(read_file(out), "old");
  EXPECT_EQ(testing::file_names(dir.path()), std::vector<std::string>{"out.bin"});
}

// Runs `step` in a child process as the unprivileged user 65534 (when this process is root), a
// member of `groups`, and returns what it threw ("" when it returned).
std::string as_other_user(const std::function<void()>& step, const std::vector<gid_t>& groups = {}) {
  return testing::run_in_child([&] {
    if (::geteuid() == 0 &&
        (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return std::string("<cannot drop privileges>");
    }
    return thrown_by(step);
  });
}

// A file with two names, which a rename would split: every write goes in place.
struct LinkedFile {
  TempDir dir;
  fs::path file = dir / "out.bin";
  fs::path other = dir / "other.bin";
  std::string old = std::string(3000, 'o');
  LinkedFile() {
    write_file(file, old);
    fs::create_hard_link(file, other);
  }
  // Both names still name one file holding `content`, and nothing else is in the folder.
  void expect_content(const std::string& content) const {
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(inode(file), inode(other));
    EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"other.bin", "out.bin"}));
  }
};

// The commit point of a write in place is its start. An interrupt noticed before it leaves the
// file as it was; signals that come once it has begun (here as soon as the file changes) never
// leave a mix: the write runs to its end, and for the run's result (all but an export) they are
// dropped, as they are after the commit.
TEST(OutputFile, AnInterruptStopsAnInPlaceWriteOnlyBeforeItBegins) {
  const std::string data = pattern(32 << 20);  // many chunks
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    {
      const LinkedFile f;
      lib::request_interrupt();
      EXPECT_THROW(w.write(f.file, data), error::KeyboardInterrupt);
      lib::clear_interrupt();
      f.expect_content(f.old);
    }
    const LinkedFile f;
    const std::string outcome = testing::run_in_child([&] {
      lib::install_interrupt_handler();
      std::atomic<bool> done{false};
      std::thread sender([&] {
        while (!done.load() && first_byte(f.other) == 'o') std::this_thread::yield();
        for (const int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) ::kill(::getpid(), sig);
      });
      std::string result = thrown_by([&] { w.write(f.file, data); }).empty() ? "completed" : "interrupted";
      done.store(true);
      sender.join();
      if (lib::interrupt_pending()) result += ", then interrupted";
      return result;
    });
    f.expect_content(data);
    if (std::string(w.name) != "export") {
      EXPECT_EQ(outcome, "completed");
    }
  }
}

// What `step` threw in a child process whose files may not grow past `bytes`.
std::string under_size_limit(rlim_t bytes, const std::function<void()>& step) {
  return testing::run_in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return thrown_by(step);
  });
}

TEST(OutputFile, AnInPlaceWriteFailsOnTheFileSizeLimitBeforeChangingAByte) {
  const std::string data = pattern(10000);
  for (const Writer& w : writers()) {
    if (std::string(w.name) == "merge") continue;  // a merge stays as far as it was written
    SCOPED_TRACE(w.name);
    const LinkedFile f;
    EXPECT_EQ(under_size_limit(8192, [&] { w.write(f.file, data); }),
              "[Errno 27] File too large: '" + f.file.string() + "'");
    f.expect_content(f.old);
  }
  // The offset part of a dump counts.
  const LinkedFile f;
  EXPECT_EQ(under_size_limit(8192, [&] { recreate_output_file(f.file, "abc", 8190); }),
            "[Errno 27] File too large: '" + f.file.string() + "'");
  f.expect_content(f.old);
  recreate_output_file(f.file, "abc", 5);
  f.expect_content(std::string(5, '\0') + "abc");
}

// In a mount namespace of its own, so that the mounts go with the child: a full small file
// system, and a file mounted over another.
TEST(OutputFile, AFullDiskAndABindMountedFile) {
  TempDir dir;
  const fs::path small = dir / "small";
  fs::create_directory(small);
  write_file(dir / "source.bin", "source");
  write_file(dir / "mounted.bin", "under the mount");
  const std::string refused = "mounts refused";
  const std::string outcome = testing::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", small.c_str(), "tmpfs", 0, "size=256k") != 0 ||
        ::mount((dir / "source.bin").c_str(), (dir / "mounted.bin").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return refused;
    }
    // A rename over a mount point fails (EBUSY): the file is written in place.
    save_output_file(dir / "mounted.bin", "saved through the mount");

    // Two files, one with two names, and the rest of the space taken.
    const std::string old(16384, 'o');
    write_file(small / "single.bin", old);
    write_file(small / "linked.bin", old);
    fs::create_hard_link(small / "linked.bin", small / "other.bin");
    const int fill = ::open((small / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string block(4096, 'f');
    while (::write(fill, block.data(), block.size()) > 0) {
    }
    ::close(fill);
    std::string report;
    for (const char* name : {"single.bin", "linked.bin"}) {
      report += name + (": " + thrown_by([&] { save_output_file(small / name, pattern(65536)); }));
      report += read_file(small / name) == old ? ", kept; " : ", changed; ";
    }
    for (const std::string& name : testing::file_names(small)) report += name + " ";
    return report;
  });
  if (outcome == refused) GTEST_SKIP() << "tmpfs and bind mounts are refused here";
  const std::string no_space = "[Errno 28] No space left on device: '";
  EXPECT_EQ(outcome, "single.bin: " + no_space + (small / "single.bin").string() + "', kept; linked.bin: " + no_space +
                         (small / "linked.bin").string() + "', kept; fill linked.bin other.bin single.bin ");
  EXPECT_EQ(read_file(dir / "source.bin"), "saved through the mount");
  EXPECT_EQ(read_file(dir / "mounted.bin"), "under the mount");
  EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"mounted.bin", "small", "source.bin"}));
}

TEST(OutputFile, WhatAnOrdinaryUserMayAndMayNotWrite) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  // A file everyone may write, in a folder that takes no new names.
  const fs::path locked = dir / "locked";
  fs::create_directory(locked);
  const fs::path writable = locked / "w.bin";
  write_file(writable, "0123456789");
  fs::permissions(writable, fs::perms(0666));
  fs::permissions(locked, fs::perms(0555));
  // A read-only file in a folder everyone may change.
  const fs::path read_only = dir / "ro.bin";
  write_file(read_only, "read only");
  fs::permissions(read_only, fs::perms(0444));

  const ino_t writable_inode = inode(writable);
  EXPECT_EQ(as_other_user([&] { save_output_file(writable, "saved"); }), "");
  EXPECT_EQ(read_file(writable), "saved");
  EXPECT_EQ(as_other_user([&] { recreate_output_file(writable, "AB", 1); }), "");
  EXPECT_EQ(read_file(writable), std::string("\0AB", 3));
  EXPECT_EQ(as_other_user([&] { merge_output_file(writable, "C", 2); }), "");
  EXPECT_EQ(read_file(writable), std::string("\0AC", 3));
  EXPECT_EQ(inode(writable), writable_inode);
  EXPECT_EQ(testing::file_names(locked), std::vector<std::string>{"w.bin"});

  const std::string refused = "[Errno 13] Permission denied: '" + read_only.string() + "'";
  EXPECT_EQ(as_other_user([&] { save_output_file(read_only, "x"); }), refused);
  EXPECT_EQ(as_other_user([&] { check_output_mergeable(read_only); }), refused);
  EXPECT_EQ(as_other_user([&] { merge_output_file(read_only, "x", 0); }), refused);
  EXPECT_EQ(read_file(read_only), "read only");
  // Deleting and creating anew needs only the folder's permission.
  EXPECT_EQ(as_other_user([&] { recreate_output_file(read_only, "new", 0); }), "");
  EXPECT_EQ(read_file(read_only), "new");
  EXPECT_EQ(as_other_user([&] { check_output_mergeable(dir / "missing.bin"); }), "");
  fs::permissions(locked, fs::perms::all);
}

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
  };
  const std::vector<Case> cases = {{"mine.qvr", 65534}, {"theirs.qvr", 1234}};
  for (const Case& c : cases) {
    write_file(shared / c.name, "old");
    ASSERT_EQ(::chown((shared / c.name).c_str(), c.owner, team), 0);
    fs::permissions(shared / c.name, fs::perms(0660));
  }
  const ino_t theirs = inode(shared / "theirs.qvr");
  EXPECT_EQ(as_other_user([&] {
              for (const Case& c : cases) save_output_file(shared / c.name, std::string("new ") + c.name);
            },
                          {team}),
            "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const struct stat st = status_of(shared / c.name);
    EXPECT_EQ(read_file(shared / c.name), std::string("new ") + c.name);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, team);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }
  // Another user's file cannot be replaced by one of the writer's: it is written in place.
  EXPECT_EQ(inode(shared / "theirs.qvr"), theirs);
  EXPECT_EQ(testing::file_names(shared), (std::vector<std::string>{"mine.qvr", "theirs.qvr"}));
}


// A rename refused with EPERM: a writer that may give files away (CAP_CHOWN) but not act as any
// file's owner (no CAP_FOWNER), in a sticky folder of a third user, replacing a file of another
// user. The temporary file takes that user's ownership, its rename is refused, and the file is
// written in place; the temporary file, now another's, is still removed.
TEST(OutputFile, ARenameRefusedInAStickyFolderFallsBackToWritingInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set the owners up";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path sticky = dir / "sticky";
  fs::create_directory(sticky);
  ASSERT_EQ(::chown(sticky.c_str(), 1234, 1234), 0);
  fs::permissions(sticky, fs::perms(01777));
  const fs::path out = sticky / "out.qvr";
  write_file(out, "old content");
  ASSERT_EQ(::chown(out.c_str(), 4321, 4321), 0);
  fs::permissions(out, fs::perms(0600));
  const ino_t before = inode(out);
  const std::string outcome = testing::run_in_child([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (::syscall(SYS_capget, &header, caps) != 0) return std::string("<capget failed>");
    caps[0].effective &= ~(1u << CAP_FOWNER);
    if (::syscall(SYS_capset, &header, caps) != 0) return std::string("<capset failed>");
    return thrown_by([&] { save_output_file(out, "new"); });
  });
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(read_file(out), "new");
  EXPECT_EQ(inode(out), before);
  EXPECT_EQ(status_of(out).st_uid, 4321u);
  EXPECT_EQ(testing::file_names(sticky), std::vector<std::string>{"out.qvr"});
}

// A path of 4,090 bytes (open() takes up to 4,095), ending in a name of NAME_MAX bytes: the
// temporary name beside it must stay within both limits.
TEST(OutputFile, APathNearPathMaxWorksNewAndExisting) {
  TempDir dir;
  const std::string name(255, 'n');
  fs::path folder = dir.path();
  while (folder.string().size() + 1 + 200 + 1 + name.size() < 4090) folder /= std::string(200, 'd');
  folder /= std::string(4090 - folder.string().size() - 2 - name.size(), 'e');
  fs::create_directories(folder);
  const fs::path path = folder / name;
  ASSERT_EQ(path.string().size(), 4090u);
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    for (const bool existing : {false, true}) {
      if (existing) write_file(path, "old content");
      EXPECT_EQ(thrown_by([&] { w.write(path, "new"); }), "");
      EXPECT_EQ(read_file(path), std::string(w.name) == "merge" && existing ? "new content" : "new");
      EXPECT_EQ(testing::file_names(folder), std::vector<std::string>{name});
      fs::remove(path);
    }
  }
}

// The temporary file is readable by its writer alone until it has the old file's mode: another
// user must not open the new content of a private file in between. Every open of a file in the folder waits for this test's answer (a fanotify permission event),
// so the temporary file's mode is read as it is made, before a byte of it is written. A copy of
// an old file is the writer's alone; a new file shows no one more than the finished file will.
TEST(OutputFile, TheTemporaryFileIsCreatedPrivate) {
  const HangLimit limit(60);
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
    const mode_t old_umask = ::umask(022);
    save_output_file(out, pattern(1 << 20));
    ::umask(old_umask);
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

// Runs `command` through the shell; its output, or "<failed>".
std::string shell(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "re");
  if (pipe == nullptr) return "<failed>";
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  return ::pclose(pipe) == 0 ? out : "<failed>";
}

std::string attribute(const fs::path& p, const char* name) {
  char value[256];
  const ssize_t n = ::getxattr(p.c_str(), name, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(n));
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
  save_output_file(out, "new");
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
  save_output_file(team / "new.qvr", "new");
  save_output_file(plain, "new");
  ::umask(old_umask);
  const auto acl_of = [&](const std::string& name) { return shell("getfacl -n -c -e '" + (team / name).string() + "'"); };
  EXPECT_EQ(acl_of("new.qvr"), acl_of("reference.qvr"));
  EXPECT_NE(acl_of("new.qvr").find("user:65534:rw-"), std::string::npos) << acl_of("new.qvr");
  EXPECT_EQ(fs::status(team / "new.qvr").permissions(), fs::status(team / "reference.qvr").permissions());
  EXPECT_EQ(attribute(plain, "system.posix_acl_access"), "<none>");
  EXPECT_EQ(fs::status(plain).permissions(), fs::perms(0640));
}

std::vector<fs::path> g_synced_folders;

// A save or a dump that renames syncs the folder after the rename, so that the new name outlives
// a power cut; an export does not.
TEST(OutputFile, TheFolderIsSyncedAfterTheRenameOfASaveOrADump) {
  set_folder_sync_observer([](const fs::path& folder) { g_synced_folders.push_back(folder); });
  TempDir dir;
  const fs::path out = dir / "out.bin";
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    if (std::string(w.name) == "merge") continue;  // in place, when the file exists
    for (const bool existing : {false, true}) {
      if (existing) write_file(out, "old");
      g_synced_folders.clear();
      w.write(out, "new");
      EXPECT_EQ(g_synced_folders,
                std::string(w.name) == "export" ? std::vector<fs::path>{} : std::vector<fs::path>{dir.path()});
      fs::remove(out);
    }
  }
  set_folder_sync_observer(nullptr);
}

// Runs `step` in a child process, in a mount namespace of its own, with a fresh file system of
// `type` and `megabytes` mounted at `dir`/mnt; returns what it returned, or `REFUSED`.
const std::string REFUSED = "loop mounts refused";

std::string on_fresh_file_system(const TempDir& dir, const std::string& type, int megabytes,
                                 const std::function<std::string(const fs::path&)>& step) {
  const fs::path image = dir / (type + ".img");
  const fs::path mounted = dir / "mnt";
  fs::create_directories(mounted);
  return testing::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return REFUSED;
    }
    const std::string make = "truncate -s " + std::to_string(megabytes) + "M '" + image.string() + "' && mkfs." +
                             type + " -q -F -m 0 '" + image.string() + "' && mount -o loop '" + image.string() +
                             "' '" + mounted.string() + "'";
    if (shell(make + " 2>&1") == "<failed>") return REFUSED;
    std::string result;
    const std::string thrown = thrown_by([&] { result = step(mounted); });
    const std::string outcome = result + thrown;
    ::umount2(mounted.c_str(), MNT_DETACH);
    return outcome;
  });
}

// Takes the free space of the file system at `folder` until `leave` bytes are left, roughly.
// What is left is set aside first, in one piece, and freed last: a reservation into it then takes
// as few extents as on an empty disk. (Space freed from the end of the filling file would lie
// wherever the writes of its last part were placed, and a reservation into many pieces grows the
// file's extent tree by a block that no truncation gives back.)
void fill(const fs::path& folder, std::uint64_t leave) {
  const fs::path spare = folder / "spare";
  if (leave > 0) {
    const int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    (void)!::fallocate(fd, 0, 0, static_cast<off_t>(leave));
    ::close(fd);
  }
  const int fd = ::open((folder / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::fsync(fd);
  if (leave > 0) ::unlink(spare.c_str());
  ::syncfs(fd);  // freed blocks are taken again only once the deletion is committed
  ::close(fd);
}

std::uint64_t free_blocks(const fs::path& folder) {
  struct statvfs vfs {};
  ::statvfs(folder.c_str(), &vfs);
  return vfs.f_bfree;
}

// A file system that cannot reserve (ext2): an in-place write holds its space by growing the file
// by its new tail first; where that fails, or where the file has holes, the old content stays.
TEST(OutputFile, AnInPlaceWriteWithoutReservationKeepsTheOldContentOnFailure) {
  TempDir dir;
  const std::string outcome = on_fresh_file_system(dir, "ext2", 8, [](const fs::path& mnt) {
    std::string report;
    const auto linked = [&](const std::string& name, const std::string& content, off_t hole) {
      write_file(mnt / name, content);
      if (hole > 0) ::truncate((mnt / name).c_str(), hole);
      fs::create_hard_link(mnt / name, mnt / (name + ".link"));
      return read_file(mnt / name);
    };
    // With room: written in place.
    linked("roomy.qvr", "14-byte archiv", 0);
    report += "roomy: " + thrown_by([&] { save_output_file(mnt / "roomy.qvr", pattern(100000)); });
    report += read_file(mnt / "roomy.qvr.link") == pattern(100000) ? " new; " : " wrong; ";
    // A file with a hole: writing into it could need blocks that are not there.
    const std::string sparse = linked("sparse.qvr", "x", 1 << 20);
    report += "sparse: " + thrown_by([&] { save_output_file(mnt / "sparse.qvr", pattern(3 << 20)); });
    report += read_file(mnt / "sparse.qvr") == sparse ? " kept; " : " changed; ";
    // One block missing inside a file larger than its direct blocks reach: its indirect blocks
    // make up the count, so only the extent map shows the hole.
    {
      const int fd = ::open((mnt / "inner.qvr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      const std::string half = pattern(512 << 10);
      (void)!::pwrite(fd, half.data(), half.size(), 0);
      (void)!::pwrite(fd, half.data(), half.size(), (512 << 10) + 4096);
      ::close(fd);
    }
    fs::create_hard_link(mnt / "inner.qvr", mnt / "inner.qvr.link");
    const std::string inner = read_file(mnt / "inner.qvr");
    report += "inner: " + thrown_by([&] { save_output_file(mnt / "inner.qvr", pattern(inner.size())); });
    report += read_file(mnt / "inner.qvr") == inner ? " kept; " : " changed; ";
    // A full disk.
    const std::string old = linked("full.qvr", "14-byte archiv", 0);
    fill(mnt, 0);
    report += "full: " + thrown_by([&] { save_output_file(mnt / "full.qvr", pattern(3 << 20)); });
    report += read_file(mnt / "full.qvr") == old ? " kept; " : " changed; ";
    for (const std::string& name : testing::file_names(mnt)) report += name + " ";
    return report;
  });
  if (outcome == REFUSED) GTEST_SKIP() << "no loop devices here";
  EXPECT_EQ(outcome, "roomy:  new; sparse: [Errno 95] Operation not supported: '" + (dir / "mnt/sparse.qvr").string() +
                         "' kept; inner: [Errno 95] Operation not supported: '" + (dir / "mnt/inner.qvr").string() +
                         "' kept; full: [Errno 28] No space left on device: '" + (dir / "mnt/full.qvr").string() +
                         "' kept; fill full.qvr full.qvr.link inner.qvr inner.qvr.link lost+found roomy.qvr "
                         "roomy.qvr.link sparse.qvr sparse.qvr.link ");
}

// On ext4 a reservation that fails gives back what it took: the file and the disk hold as many
// blocks as before, whether the old file was whole or had a hole the reservation filled.
TEST(OutputFile, AFailedReservationGivesItsBlocksBack) {
  TempDir dir;
  const std::string outcome = on_fresh_file_system(dir, "ext4", 32, [](const fs::path& mnt) {
    std::string report;
    for (const off_t hole : {off_t{0}, off_t{1} << 20}) {
      const fs::path file = mnt / "out.qvr";
      write_file(file, "14-byte archiv");
      if (hole > 0) ::truncate(file.c_str(), hole);
      fs::create_hard_link(file, mnt / "other.qvr");
      const std::string old = read_file(file);
      fill(mnt, 512 << 10);
      const blkcnt_t blocks = status_of(file).st_blocks;
      const std::uint64_t free = free_blocks(mnt);
      report += thrown_by([&] { save_output_file(file, pattern(8 << 20)); }).substr(0, 13);
      report += read_file(file) == old ? " kept" : " changed";
      report += status_of(file).st_blocks == blocks ? " same blocks" : " blocks " + std::to_string(blocks) + "->" +
                                                                        std::to_string(status_of(file).st_blocks);
      report += free_blocks(mnt) == free ? " same free; " : " free changed; ";
      fs::remove(file);
      fs::remove(mnt / "other.qvr");
      fs::remove(mnt / "fill");
    }
    return report;
  });
  if (outcome == REFUSED) GTEST_SKIP() << "no loop devices here";
  EXPECT_EQ(outcome, "[Errno 28] No kept same blocks same free; [Errno 28] No kept same blocks same free; ");
}

// A folder that takes no new names for good (append-only, immutable): the file is written in
// place, and no temporary file is ever made there, which an append-only folder would keep.
TEST(OutputFile, AnAppendOnlyOrImmutableFolderIsWrittenInPlace) {
  TempDir dir;
  const std::string outcome = on_fresh_file_system(dir, "ext4", 8, [](const fs::path& mnt) {
    std::string report;
    for (const char* flag : {"a", "i"}) {
      const fs::path folder = mnt / flag;
      fs::create_directory(folder);
      write_file(folder / "out.qvr", "old");
      const ino_t before = inode(folder / "out.qvr");
      if (shell(std::string("chattr +") + flag + " '" + folder.string() + "'") == "<failed>") return REFUSED;
      report += std::string(flag) + ": " + thrown_by([&] { save_output_file(folder / "out.qvr", pattern(100000)); });
      report += read_file(folder / "out.qvr") == pattern(100000) ? " new" : " wrong";
      report += inode(folder / "out.qvr") == before ? " in place " : " replaced ";
      // A new file there could never be removed again if its write failed: refused, nothing made.
      report += "new: " + thrown_by([&] { save_output_file(folder / "new.qvr", "new"); }).substr(0, 9) + " ";
      for (const std::string& name : testing::file_names(folder)) report += name + " ";
      shell(std::string("chattr -") + flag + " '" + folder.string() + "'");
    }
    return report;
  });
  if (outcome == REFUSED) GTEST_SKIP() << "no loop devices or chattr here";
  EXPECT_EQ(outcome, "a:  new in place new: [Errno 1] out.qvr i:  new in place new: [Errno 1] out.qvr ");
}

}  // namespace
}  // namespace morvik::platform
