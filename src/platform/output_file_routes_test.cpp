// The routes of an output file: what is written in place (a device, a FIFO, a file a rename
// cannot serve) and what through a temporary file, links, interrupts around the commit point,
// and the syncs.
#include "platform/output_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "platform/output_file_test_support.h"
#include "testing/child_step.h"
#include "testing/pty_pair.h"
#include "testing/scratch_file_system.h"
#include "testing/temp_dir.h"
#include "testing/traced_step.h"

namespace morvik::platform::output_file_test {
namespace {

char first_byte(const fs::path& p) {
  char c = 0;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::read(fd, &c, 1);
    ::close(fd);
  }
  return c;
}

// What `w` threw writing `data` to `path` from a child with a time limit: a FIFO or a terminal
// whose other end never comes fails the test instead of hanging it. A write into a pipe whose
// reader has left fails with EPIPE instead of ending the child.
std::string written_in_child(const Writer& w, const fs::path& path, const std::string& data) {
  return testing::run_in_child(
      [&] {
        std::signal(SIGPIPE, SIG_IGN);
        return thrown_by([&] { w.write(path, data); });
      },
      std::chrono::seconds(20));
}

struct FifoOutcome {
  std::string thrown;    // what the writer threw
  std::string received;  // what the reader read
};

// `w` writes `data` into a FIFO made at `path` while a reader reads up to `limit` bytes of it.
// Each end is a child of its own, so that neither holds a copy of the other's end (a writer that
// held the read end too would never see its reader leave).
FifoOutcome written_into_fifo(const Writer& w, const fs::path& path, const std::string& data,
                              std::size_t limit = SIZE_MAX) {
  if (::mkfifo(path.c_str(), 0644) != 0) return {"mkfifo failed", ""};
  testing::ChildStep reader([&] { return testing::read_fifo(path, limit); }, std::chrono::seconds(20));
  const std::string thrown = written_in_child(w, path, data);
  return {thrown, reader.result()};
}

TEST(OutputFile, WhatIsNoRegularFileIsWrittenInPlaceAndKept) {
  const std::string data = pattern(100000);  // more than a pipe or a terminal buffers
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    // A FIFO with a reader.
    const FifoOutcome fifo = written_into_fifo(w, dir / "fifo", data);
    EXPECT_EQ(fifo.thrown, "");
    EXPECT_EQ(fifo.received, data);
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));

    // A character device behind a symbolic link: the terminal's far end gets the bytes.
    testing::PtyPair pty;
    const fs::path link = dir / "terminal";
    fs::create_symlink(pty.slave_path(), link);
    Bytes from_master;
    std::thread far_end([&] { from_master = pty.read_exact(data.size(), std::chrono::seconds(30)); });
    EXPECT_EQ(written_in_child(w, link, data), "");
    far_end.join();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_character_file(pty.slave_path()));
    EXPECT_EQ(std::string(from_master.begin(), from_master.end()), data);
    EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"fifo", "terminal"}));
  }
}

TEST(OutputFile, AFifoReaderThatLeavesEndsTheWriteWithBrokenPipe) {
  const std::string data = pattern(1 << 20);  // far more than the pipe holds
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    const fs::path fifo = dir / "fifo";
    const FifoOutcome outcome = written_into_fifo(w, fifo, data, 100);
    EXPECT_EQ(outcome.thrown, "[Errno 32] Broken pipe: '" + fifo.string() + "'");
    EXPECT_EQ(outcome.received, data.substr(0, 100));
    EXPECT_TRUE(fs::is_fifo(fifo));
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
  save(link, "saved");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "saved");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));

  // So does a new dump: the link stays and leads to the new content.
  fresh();
  recreate(link, "new", 2);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), std::string("\0\0new", 5));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));

  // A merge writes into the existing file in place, through the link.
  fresh();
  const ino_t before = inode(target);
  merge(link, "AB", 3);
  merge(link, "Z", 12);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(inode(target), before);
  EXPECT_EQ(read_file(target), std::string("012AB56789\0\0Z", 13));

  // A regular file replaced by a new one keeps its mode.
  recreate(target, "", 4);
  EXPECT_EQ(read_file(target), std::string(4, '\0'));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  // A merge into a missing file makes a new one.
  merge(dir / "missing.bin", "xy", 1);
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
              w.keeps_rest ? "NEW content" : "NEW");

    // One to a file that still has its name is written through the descriptor too: whoever holds
    // the file open (our own standard output, say) keeps it, rather than a file that replaced it.
    write_file(dir / "sub" / "open.bin", "old content");
    const int open_fd = ::open((dir / "sub" / "open.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open_fd, 0);
    const ino_t open_inode = inode(dir / "sub" / "open.bin");
    w.write("/proc/self/fd/" + std::to_string(open_fd), "NEW");
    ::close(open_fd);
    EXPECT_EQ(inode(dir / "sub" / "open.bin"), open_inode);
    EXPECT_EQ(read_file(dir / "sub" / "open.bin"), w.keeps_rest ? "NEW content" : "NEW");
    EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"a", "b", "dangling", "self", "sock", "sub"}));
    EXPECT_EQ(testing::file_names(dir / "sub"), (std::vector<std::string>{"made.bin", "open.bin"}));
  }
}

TEST(OutputFile, CtrlCBetweenChunksLeavesTheOldFile) {
  TempDir dir;
  const fs::path out = dir / "out.bin";
  write_file(out, "old");
  lib::request_interrupt();
  EXPECT_THROW(save(out, pattern(8 << 20)), error::KeyboardInterrupt);
  lib::clear_interrupt();
  EXPECT_EQ(read_file(out), "old");
  EXPECT_EQ(testing::file_names(dir.path()), std::vector<std::string>{"out.bin"});
}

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
    if (w.commits_run) {
      EXPECT_EQ(outcome, "completed");
    }
  }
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
  EXPECT_EQ(as_other_user([&] { save(writable, "saved"); }), "");
  EXPECT_EQ(read_file(writable), "saved");
  EXPECT_EQ(as_other_user([&] { recreate(writable, "AB", 1); }), "");
  EXPECT_EQ(read_file(writable), std::string("\0AB", 3));
  EXPECT_EQ(as_other_user([&] { merge(writable, "C", 2); }), "");
  EXPECT_EQ(read_file(writable), std::string("\0AC", 3));
  EXPECT_EQ(inode(writable), writable_inode);
  EXPECT_EQ(testing::file_names(locked), std::vector<std::string>{"w.bin"});

  const std::string refused = "[Errno 13] Permission denied: '" + read_only.string() + "'";
  EXPECT_EQ(as_other_user([&] { save(read_only, "x"); }), refused);
  EXPECT_EQ(as_other_user([&] { check_output_mergeable(read_only); }), refused);
  EXPECT_EQ(as_other_user([&] { merge(read_only, "x", 0); }), refused);
  EXPECT_EQ(read_file(read_only), "read only");
  // Deleting and creating anew needs only the folder's permission.
  EXPECT_EQ(as_other_user([&] { recreate(read_only, "new", 0); }), "");
  EXPECT_EQ(read_file(read_only), "new");
  EXPECT_EQ(as_other_user([&] { check_output_mergeable(dir / "missing.bin"); }), "");
  fs::permissions(locked, fs::perms::all);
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
    return thrown_by([&] { save(out, "new"); });
  });
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(read_file(out), "new");
  EXPECT_EQ(inode(out), before);
  EXPECT_EQ(link_status(out).st_uid, 4321u);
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
      EXPECT_EQ(read_file(path), w.keeps_rest && existing ? "new content" : "new");
      EXPECT_EQ(testing::file_names(folder), std::vector<std::string>{name});
      fs::remove(path);
    }
  }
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
    if (w.keeps_rest) continue;  // in place, when the file exists
    for (const bool existing : {false, true}) {
      if (existing) write_file(out, "old");
      g_synced_folders.clear();
      w.write(out, "new");
      EXPECT_EQ(g_synced_folders,
                w.synced ? std::vector<fs::path>{dir.path()} : std::vector<fs::path>{});
      fs::remove(out);
    }
  }
  set_folder_sync_observer(nullptr);
}

// The syncs and renames of a trace (strace -y) of a save into `folder`, in their order: "sync F"
// for a sync of the file or folder F, "rename A B" for a rename of A over B, with `folder` itself
// shown as "<folder>" and a hidden temporary name beside `target` as "<temporary>".
std::vector<std::string> syncs_and_renames(const std::string& trace, const fs::path& folder, const std::string& target) {
  const std::string prefix = fs::canonical(folder).string();
  const auto shown = [&](std::string path) {
    if (path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
    if (path.empty()) return std::string("<folder>");
    if (path[0] == '/') path = path.substr(1);
    return path.rfind("." + target + ".", 0) == 0 ? std::string("<temporary>") : path;
  };
  static const std::regex sync(R"(^f(?:data)?sync\(\d+<(.*)>\) +=\s0)");
  static const std::regex rename(R"re(^rename(?:at2?)?\([^"]*"([^"]*)"[^"]*"([^"]*)".*\) +=\s0)re");
  std::vector<std::string> steps;
  std::istringstream lines(trace);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, sync)) steps.push_back("sync " + shown(m[1]));
    if (std::regex_search(line, m, rename)) steps.push_back("rename " + shown(m[1]) + " " + shown(m[2]));
  }
  return steps;
}

// What a save does on the disk, seen in its system calls: the temporary file's content is synced
// before its rename makes it the file, and the folder, which holds the new name, after it. A dump
// is synced the same way; an export not at all.
TEST(OutputFile, TheTemporaryFileIsSyncedBeforeItsRenameAndTheFolderAfterIt) {
  for (const Writer& w : writers()) {
    if (w.keeps_rest) continue;  // in place, when the file exists
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (existing ? ", existing" : ", new"));
      TempDir dir;
      const fs::path out = dir / "out.bin";
      if (existing) write_file(out, "old");
      const testing::TracedStep traced =
          testing::run_traced([&] { return thrown_by([&] { w.write(out, pattern(100000)); }); },
                              {"-y", "-s", "4096", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"});
      if (!traced.error.empty()) GTEST_SKIP() << traced.error;
      EXPECT_EQ(traced.result, "");
      const std::vector<std::string> expected =
          w.synced ? std::vector<std::string>{"sync <temporary>", "rename <temporary> out.bin", "sync <folder>"}
                   : std::vector<std::string>{"rename <temporary> out.bin"};
      EXPECT_EQ(syncs_and_renames(traced.trace, dir.path(), "out.bin"), expected) << traced.trace;
      EXPECT_EQ(read_file(out), pattern(100000));
    }
  }
}

// An interrupt that comes once the temporary file is complete (raised at its sync) and before the
// rename still leaves the old file, and no temporary file: the rename is the commit point.
TEST(OutputFile, AnInterruptBetweenTheCompleteTemporaryFileAndItsRenameLeavesTheOldFile) {
  for (const Writer& w : writers()) {
    if (!w.synced) continue;  // no sync to raise it at
    SCOPED_TRACE(w.name);
    TempDir dir;
    const fs::path out = dir / "out.bin";
    write_file(out, "old");
    const testing::TracedStep traced = testing::run_traced(
        [&] {
          lib::install_interrupt_handler();
          w.write(out, "new");
          return std::string("written");
        },
        {"-e", "trace=fsync", "-e", "inject=fsync:signal=SIGINT:when=1"});
    if (!traced.error.empty()) GTEST_SKIP() << traced.error;
    EXPECT_NE(traced.trace.find("--- SIGINT"), std::string::npos) << traced.trace;
    EXPECT_EQ(traced.result, "KeyboardInterrupt");
    EXPECT_EQ(read_file(out), "old");
    EXPECT_EQ(testing::file_names(dir.path()), std::vector<std::string>{"out.bin"});
  }
}

// A folder that takes no new names for good (append-only, immutable): the file is written in
// place, and no temporary file is ever made there, which an append-only folder would keep.
TEST(OutputFile, AnAppendOnlyOrImmutableFolderIsWrittenInPlace) {
  TempDir dir;
  const std::string outcome = testing::on_fresh_file_system(dir, "ext4", 8, [](const fs::path& mnt) {
    std::string report;
    for (const char* flag : {"a", "i"}) {
      const fs::path folder = mnt / flag;
      fs::create_directory(folder);
      write_file(folder / "out.qvr", "old");
      const ino_t before = inode(folder / "out.qvr");
      if (shell(std::string("chattr +") + flag + " '" + folder.string() + "'") == "<failed>") return testing::NO_FRESH_FILE_SYSTEM;
      report += std::string(flag) + ": " + thrown_by([&] { save(folder / "out.qvr", pattern(100000)); });
      report += read_file(folder / "out.qvr") == pattern(100000) ? " new" : " wrong";
      report += inode(folder / "out.qvr") == before ? " in place " : " replaced ";
      // A new file there could never be removed again if its write failed: refused, nothing made.
      report += "new: " + thrown_by([&] { save(folder / "new.qvr", "new"); }).substr(0, 9) + " ";
      for (const std::string& name : testing::file_names(folder)) report += name + " ";
      shell(std::string("chattr -") + flag + " '" + folder.string() + "'");
    }
    return report;
  });
  if (outcome == testing::NO_FRESH_FILE_SYSTEM) GTEST_SKIP() << "no loop devices or chattr here";
  EXPECT_EQ(outcome, "a:  new in place new: [Errno 1] out.qvr i:  new in place new: [Errno 1] out.qvr ");
}

}  // namespace
}  // namespace morvik::platform::output_file_test
