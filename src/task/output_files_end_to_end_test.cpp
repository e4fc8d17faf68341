// The built morvikhost with output paths that are not plain files (a device node, a FIFO, a
// symbolic link), with files and folders an ordinary user may not change, and with inputs and
// outputs past their limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/archive_tools.h"
#include "testing/device_run.h"
#include "testing/pty_pair.h"
#include "testing/temp_dir.h"
#include "testing/text_search.h"
#include "testing/wait.h"

namespace morvik::task {
namespace {

namespace fs = std::filesystem;
using testing::DeviceRun;
using testing::HostResult;
using testing::random_bytes;
using testing::resident_loader_config;

constexpr std::uint32_t FLASH = 0x200000;

using testing::contains;
using testing::inode;

// A character device node in `dir` with the numbers of /dev/null (root only: mknod). A node of
// another instance's terminal would not open here, so the bytes a device receives are shown
// through a link to a terminal instead.
fs::path null_node(const fs::path& dir) {
  const fs::path node = dir / "node";
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return {};
  return node;
}

bool is_device(const fs::path& p, dev_t rdev) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
}

// A chip with `content` at FLASH + 0x100 and the arguments of a dump of it.
struct DumpRun {
  DeviceRun run{resident_loader_config()};
  Bytes content;
  explicit DumpRun(std::size_t size = 5000) : content(random_bytes(size, 21)) {
    run.chip->write_memory(FLASH + 0x100, content);
  }
  std::vector<std::string> args(const std::string& output, std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"dump_bin", "--output", output, "--address", "0x200100", "--size",
                                  std::to_string(content.size()), "--morvik-mode", "rram",
                                  "--max-full-process-retry-times", "0"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

TEST(OutputFilesEndToEnd, DumpOntoDevicesAndAFifoWritesThemInPlace) {
  // A device node made in the test folder is still that node afterwards.
  if (::geteuid() == 0) {
    DumpRun d;
    const fs::path node = null_node(d.run.dir.path());
    ASSERT_FALSE(node.empty());
    const HostResult r = d.run.host(d.args("node"));
    EXPECT_EQ(r.code, 0) << r.text();
    EXPECT_TRUE(is_device(node, makedev(1, 3)));
    EXPECT_EQ(testing::file_names(d.run.dir.path()), (std::vector<std::string>{"binfile", "logs", "node"}));
  }
  // A terminal behind a link: the link stays and the far end gets the dump.
  {
    DumpRun d;
    testing::PtyPair out;
    fs::create_symlink(out.slave_path(), d.run.path("terminal"));
    Bytes received;
    std::thread far_end([&] { received = out.read_exact(d.content.size(), std::chrono::seconds(60)); });
    const HostResult r = d.run.host(d.args("terminal"));
    far_end.join();
    EXPECT_EQ(r.code, 0) << r.text();
    EXPECT_TRUE(fs::is_symlink(d.run.path("terminal")));
    EXPECT_TRUE(fs::is_character_file(out.slave_path()));
    EXPECT_EQ(received, d.content);
  }
  // A FIFO with a reader.
  DumpRun d;
  testing::FifoReader fifo(d.run.path("fifo"));
  const HostResult r = d.run.host(d.args("fifo"));
  const std::string& received = fifo.received();
  EXPECT_EQ(r.code, 0) << r.text();
  EXPECT_TRUE(fs::is_fifo(fifo.path()));
  EXPECT_EQ(Bytes(received.begin(), received.end()), d.content);
  EXPECT_EQ(testing::file_names(d.run.dir.path()), (std::vector<std::string>{"binfile", "fifo", "logs"}));
}

TEST(OutputFilesEndToEnd, MergingDumpThroughALinkWritesItsTarget) {
  DumpRun d;
  const Bytes old = random_bytes(6000, 22);
  d.run.write("real.bin", old);
  fs::create_symlink("real.bin", d.run.path("link.bin"));
  const HostResult r = d.run.host(d.args("link.bin", {"--merge-exist-file", "--output-offset", "16"}));
  ASSERT_EQ(r.code, 0) << r.text();
  EXPECT_TRUE(fs::is_symlink(d.run.path("link.bin")));
  Bytes expected = old;
  std::copy(d.content.begin(), d.content.end(), expected.begin() + 16);
  EXPECT_EQ(d.run.read("real.bin"), expected);
}

TEST(OutputFilesEndToEnd, AFifoReaderThatLeavesEarlyEndsTheDumpWithBrokenPipe) {
  DumpRun d(300000);  // far more than the pipe holds
  testing::FifoReader fifo(d.run.path("fifo"), 100);
  const HostResult r = d.run.host(d.args("fifo"));
  EXPECT_EQ(r.code, 1000000) << r.text();
  EXPECT_TRUE(contains(r.text(), "[Errno 32] Broken pipe: 'fifo'")) << r.text();
  EXPECT_EQ(fifo.received(), std::string(d.content.begin(), d.content.begin() + 100));
  EXPECT_TRUE(fs::is_fifo(fifo.path()));
}

TEST(OutputFilesEndToEnd, ADumpThroughALinkKeepsTheLink) {
  // Into the file the link leads to.
  {
    DumpRun d;
    d.run.write("real.bin", random_bytes(100, 25));
    fs::create_symlink("real.bin", d.run.path("link.bin"));
    const HostResult r = d.run.host(d.args("link.bin"));
    EXPECT_EQ(r.code, 0) << r.text();
    EXPECT_EQ(fs::read_symlink(d.run.path("link.bin")), "real.bin");
    EXPECT_EQ(d.run.read("real.bin"), d.content);
    EXPECT_EQ(testing::file_names(d.run.dir.path()),
              (std::vector<std::string>{"binfile", "link.bin", "logs", "real.bin"}));
  }
  // Into the program's own standard output, sent to a file: that open file gets the dump, as it
  // does what the program prints after it (here appended after the dump).
  DumpRun d;
  fs::create_symlink("/proc/self/fd/1", d.run.path("stdout.bin"));
  d.run.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >> stdout.txt"};
  const HostResult r = d.run.host(d.args("stdout.bin"));
  EXPECT_EQ(r.status, 0) << r.text();
  EXPECT_EQ(fs::read_symlink(d.run.path("stdout.bin")), "/proc/self/fd/1");
  const Bytes printed = d.run.read("stdout.txt");
  ASSERT_GE(printed.size(), d.content.size());
  EXPECT_EQ(Bytes(printed.begin(), printed.begin() + static_cast<std::ptrdiff_t>(d.content.size())), d.content);
  const std::string after(printed.begin() + static_cast<std::ptrdiff_t>(d.content.size()), printed.end());
  EXPECT_TRUE(contains(after, "=== TaskDumpBinFile Task Completed ===")) << after;
  EXPECT_TRUE(contains(after, "Exit code: 0")) << after;
  EXPECT_EQ(testing::file_names(d.run.dir.path()),
            (std::vector<std::string>{"binfile", "logs", "stdout.bin", "stdout.txt"}));
}

TEST(OutputFilesEndToEnd, AnEmptyDumpOutputIsRefusedBeforeThePortIsOpened) {
  DumpRun d;
  std::vector<std::string> args = d.args("");
  args.insert(args.end(), {"--serial", "no-such-port"});
  const HostResult r = d.run.host(args, false);
  EXPECT_EQ(r.code, 1000000) << r.text();
  EXPECT_TRUE(contains(r.text(), "[Errno 2] No such file or directory: ''")) << r.text();
}

TEST(OutputFilesEndToEnd, MergesAsAnOrdinaryUser) {
  // A read-only file is refused before any device traffic and stays as it was.
  {
    DumpRun d;
    d.run.open_to_other_users();
    d.run.wrapper = testing::as_unprivileged_user();
    const Bytes old = random_bytes(100, 23);
    d.run.write("ro.bin", old);
    fs::permissions(d.run.path("ro.bin"), fs::perms(0444));
    const HostResult r = d.run.host(d.args("ro.bin", {"--merge-exist-file"}));
    EXPECT_EQ(r.code, 1000000) << r.text();
    EXPECT_TRUE(contains(r.text(), "[Errno 13] Permission denied: 'ro.bin'")) << r.text();
    EXPECT_FALSE(d.run.any_traffic());
    EXPECT_EQ(d.run.read("ro.bin"), old);
  }
  // A file that may be written, in a folder that may not, is merged in place.
  {
    DumpRun d;
    d.run.open_to_other_users();
    d.run.wrapper = testing::as_unprivileged_user();
    const Bytes old = random_bytes(100, 24);
    fs::create_directory(d.run.path("locked"));
    d.run.write("locked/w.bin", old);
    fs::permissions(d.run.path("locked/w.bin"), fs::perms(0666));
    fs::permissions(d.run.path("locked"), fs::perms(0555));
    const HostResult r = d.run.host(d.args("locked/w.bin", {"--merge-exist-file", "--output-offset", "50"}));
    fs::permissions(d.run.path("locked"), fs::perms::all);
    ASSERT_EQ(r.code, 0) << r.text();
    Bytes expected(old.begin(), old.begin() + 50);
    expected.insert(expected.end(), d.content.begin(), d.content.end());
    EXPECT_EQ(d.run.read("locked/w.bin"), expected);
    EXPECT_EQ(testing::file_names(d.run.path("locked")), std::vector<std::string>{"w.bin"});
  }
}

// An archive and a binary file in a working folder, for the append subcommands.
struct ArchiveRun {
  testing::TempDir dir;
  ArchiveRun() { testing::make_qvr_fixture("flash_offset", dir / "in.qvr"); }
  HostResult host(const std::vector<std::string>& args, const testing::Wrapper& wrapper = {}) const {
    return testing::run_host(args, dir.path(), std::chrono::seconds(120), wrapper);
  }
};

TEST(OutputFilesEndToEnd, AppendOntoADeviceKeepsIt) {
  ArchiveRun a;
  const std::vector<std::string> erase = {"qvr_append_flash_erase", "--input-qvr-path", "in.qvr", "--address",
                                          "0x10000", "--size", "0x2000", "--output-qvr-path"};
  const auto append_to = [&](const std::string& output) {
    std::vector<std::string> args = erase;
    args.push_back(output);
    return a.host(args);
  };
  ASSERT_EQ(append_to("expected.qvr").code, 0);
  const std::string expected = testing::read_file(a.dir / "expected.qvr");

  if (::geteuid() == 0) {
    const fs::path node = null_node(a.dir.path());
    ASSERT_FALSE(node.empty());
    const HostResult r = append_to("node");
    EXPECT_EQ(r.code, 0) << r.text();
    EXPECT_TRUE(is_device(node, makedev(1, 3)));
  }
  testing::PtyPair out;
  fs::create_symlink(out.slave_path(), a.dir / "terminal");
  Bytes received;
  std::thread far_end([&] { received = out.read_exact(expected.size(), std::chrono::seconds(60)); });
  const HostResult r = append_to("terminal");
  far_end.join();
  EXPECT_EQ(r.code, 0) << r.text();
  EXPECT_TRUE(fs::is_symlink(a.dir / "terminal"));
  EXPECT_EQ(std::string(received.begin(), received.end()), expected);
}

TEST(OutputFilesEndToEnd, AnAppendOntoALinkLoopIsRefusedAndKeepsTheLinks) {
  ArchiveRun a;
  fs::create_symlink("b.qvr", a.dir / "a.qvr");
  fs::create_symlink("a.qvr", a.dir / "b.qvr");
  const HostResult r = a.host({"qvr_append_flash_erase", "--input-qvr-path", "in.qvr", "--address", "0x10000",
                               "--size", "0x2000", "--output-qvr-path", "a.qvr"});
  EXPECT_EQ(r.code, 1000000) << r.text();
  EXPECT_TRUE(contains(r.text(), "[Errno 40] Too many levels of symbolic links: 'a.qvr'")) << r.text();
  EXPECT_EQ(fs::read_symlink(a.dir / "a.qvr"), "b.qvr");
  EXPECT_EQ(fs::read_symlink(a.dir / "b.qvr"), "a.qvr");
  EXPECT_EQ(testing::file_names(a.dir.path()), (std::vector<std::string>{"a.qvr", "b.qvr", "in.qvr", "logs"}));
}

uid_t owner(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Where a rename would change the archive's identity, an ordinary user's append writes it in
// place: in a folder that takes no new names (and there only after the file-size limit has been
// checked), in a sticky folder where the file is another user's, and onto a file with two names.
TEST(OutputFilesEndToEnd, AppendsInPlaceAsAnOrdinaryUser) {
  // An image larger than the limit below, which the logs stay well within.
  const auto append = [&](const ArchiveRun& run, const std::string& input, const std::string& output,
                          const testing::Wrapper& wrapper) {
    testing::write_file(run.dir / "big.bin", std::string(200000, 'x'));
    return run.host({"qvr_append_flash_bin", "--input-qvr-path", input, "--output-qvr-path", output, "--bin-path",
                     "big.bin", "--address", "0x10000", "--erasing-region-size", "0x40000", "--extra-info", "big"},
                    wrapper);
  };
  const ArchiveRun reference;
  ASSERT_EQ(append(reference, "in.qvr", "expected.qvr", {}).code, 0);
  const std::string expected = testing::read_file(reference.dir / "expected.qvr");

  ArchiveRun a;
  fs::permissions(a.dir.path(), fs::perms::all);
  const std::string before = testing::read_file(a.dir / "in.qvr");
  const auto append_in_place = [&](const std::string& archive, const testing::Wrapper& wrapper) {
    return append(a, archive, archive, wrapper);
  };

  // A read-only folder and a limit below the new size: the archive stays byte for byte.
  fs::create_directory(a.dir / "locked");
  fs::copy_file(a.dir / "in.qvr", a.dir / "locked" / "in.qvr");
  fs::permissions(a.dir / "locked" / "in.qvr", fs::perms(0666));
  fs::permissions(a.dir / "locked", fs::perms(0555));
  testing::Wrapper limited = testing::as_unprivileged_user();
  limited.insert(limited.end(), {"/usr/bin/prlimit", "--fsize=65536"});
  HostResult r = append_in_place("locked/in.qvr", limited);
  EXPECT_EQ(r.code, 1000000) << r.text();
  EXPECT_TRUE(contains(r.text(), "[Errno 27] File too large: 'locked/in.qvr'")) << r.text();
  EXPECT_EQ(testing::read_file(a.dir / "locked" / "in.qvr"), before);
  // Without the limit it is written in place.
  r = append_in_place("locked/in.qvr", testing::as_unprivileged_user());
  EXPECT_EQ(r.code, 0) << r.text();
  EXPECT_EQ(testing::read_file(a.dir / "locked" / "in.qvr"), expected);
  fs::permissions(a.dir / "locked", fs::perms::all);
  EXPECT_EQ(testing::file_names(a.dir / "locked"), std::vector<std::string>{"in.qvr"});

  // Another user's archive that everyone may write, in a sticky folder.
  fs::create_directory(a.dir / "sticky");
  fs::permissions(a.dir / "sticky", fs::perms(01777));
  fs::copy_file(a.dir / "in.qvr", a.dir / "sticky" / "in.qvr");
  fs::permissions(a.dir / "sticky" / "in.qvr", fs::perms(0666));
  r = append_in_place("sticky/in.qvr", testing::as_unprivileged_user());
  EXPECT_EQ(r.code, 0) << r.text();
  EXPECT_EQ(testing::read_file(a.dir / "sticky" / "in.qvr"), expected);
  EXPECT_EQ(owner(a.dir / "sticky" / "in.qvr"), ::geteuid());
  EXPECT_EQ(testing::file_names(a.dir / "sticky"), std::vector<std::string>{"in.qvr"});

  // The user's own archive with a second name.
  fs::create_directory(a.dir / "linked");
  fs::copy_file(a.dir / "in.qvr", a.dir / "linked" / "in.qvr");
  fs::create_hard_link(a.dir / "linked" / "in.qvr", a.dir / "linked" / "copy.qvr");
  if (::geteuid() == 0) {
    for (const char* p : {"linked", "linked/in.qvr"}) ASSERT_EQ(::chown((a.dir / p).c_str(), 65534, 65534), 0);
  }
  r = append_in_place("linked/in.qvr", testing::as_unprivileged_user());
  EXPECT_EQ(r.code, 0) << r.text();
  EXPECT_EQ(testing::read_file(a.dir / "linked" / "in.qvr"), expected);
  EXPECT_EQ(testing::read_file(a.dir / "linked" / "copy.qvr"), expected);
  EXPECT_EQ(inode(a.dir / "linked" / "in.qvr"), inode(a.dir / "linked" / "copy.qvr"));
  EXPECT_EQ(testing::file_names(a.dir / "linked"), (std::vector<std::string>{"copy.qvr", "in.qvr"}));
}

TEST(OutputFilesEndToEnd, FileSizeLimitGivesAClearErrorAndNoTemporaryFile) {
  ArchiveRun a;
  testing::write_file(a.dir / "big.bin", std::string(200000, 'x'));
  const std::string before = testing::read_file(a.dir / "in.qvr");
  const HostResult r = a.host({"qvr_append_flash_bin", "--input-qvr-path", "in.qvr", "--output-qvr-path", "in.qvr",
                               "--bin-path", "big.bin", "--address", "0x10000", "--erasing-region-size", "0x40000",
                               "--extra-info", "big"},
                              {"/usr/bin/prlimit", "--fsize=65536"});
  EXPECT_EQ(r.code, 1000000) << r.text();
  EXPECT_TRUE(contains(r.text(), "Unexpected error: [Errno 27] File too large: 'in.qvr'")) << r.text();
  EXPECT_EQ(testing::read_file(a.dir / "in.qvr"), before);
  EXPECT_EQ(testing::file_names(a.dir.path()), (std::vector<std::string>{"big.bin", "in.qvr", "logs"}));
}

// A disk that fails once the new content is in place (failing_disk_host refuses one kind of call
// with EIO): the run still fails, as the disk did not confirm the content, but it says that the
// content is there, lest the append be run again and store its command twice. A sync that fails
// before the rename leaves the old archive and claims nothing.
TEST(OutputFilesEndToEnd, AFailureAfterTheCommitPointSaysTheNewContentIsInPlace) {
  const std::vector<std::string> erase = {"qvr_append_flash_erase", "--input-qvr-path", "in.qvr", "--address",
                                          "0x10000", "--size", "0x2000", "--output-qvr-path"};
  const auto append_to = [&](const ArchiveRun& run, const std::string& output, const testing::Wrapper& wrapper) {
    std::vector<std::string> args = erase;
    args.push_back(output);
    return run.host(args, wrapper);
  };
  const ArchiveRun reference;
  ASSERT_EQ(append_to(reference, "expected.qvr", {}).code, 0);
  const std::string expected = testing::read_file(reference.dir / "expected.qvr");

  struct Case {
    const char* name;
    const char* failing;  // the call that fails
    bool second_name;     // the archive has two hard links, so it is written in place
    bool in_place;        // the failure comes after the commit point
  };
  const std::vector<Case> cases = {
      {"the folder's sync after the rename", "folder-sync", false, true},
      {"the sync of an in-place write", "file-sync", true, true},
      {"the cut of an in-place write to its new length", "truncate", true, true},
      {"the sync of the new archive before its rename", "file-sync", false, false},
  };
  const std::string error = "Unexpected error: [Errno 5] Input/output error: 'in.qvr'";
  const std::string in_place = " (the new content is in place, but the disk did not confirm that it is stored)";
  const std::string failing_disk_host = std::string(MORVIK_BINARY_DIR) + "/failing_disk_host";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveRun a;
    const std::string before = testing::read_file(a.dir / "in.qvr");
    std::vector<std::string> names = {"in.qvr", "logs"};
    if (c.second_name) {
      fs::create_hard_link(a.dir / "in.qvr", a.dir / "copy.qvr");
      names.insert(names.begin(), "copy.qvr");
    }
    const HostResult r = append_to(a, "in.qvr", {failing_disk_host, c.failing});
    EXPECT_EQ(r.code, 1000000) << r.text();
    if (c.in_place) {
      EXPECT_TRUE(contains(r.out, error + in_place + "\n")) << r.text();
      EXPECT_EQ(testing::read_file(a.dir / "in.qvr"), expected);
    } else {
      EXPECT_TRUE(contains(r.out, error + "\n")) << r.text();
      EXPECT_EQ(testing::read_file(a.dir / "in.qvr"), before);
    }
    EXPECT_EQ(testing::file_names(a.dir.path()), names);
  }
}

// An append whose archive the reader would refuse: a 9-byte archive and a bin file of
// 2,147,483,602 bytes make one of 2^31 - 1 bytes. It is refused before anything is written, with
// the text that a read of it would give, and the archive stays byte for byte.
TEST(OutputFilesEndToEnd, AnAppendTheReaderWouldRefuseLeavesTheArchive) {
  testing::TempDir dir;
  const std::string archive("\x0a\x07\x0a\x05" "abcde", 9);  // a meta with a signature
  testing::write_file(dir / "t.qvr", archive);
  // All of it a hole: it costs no disk, only the memory of the run that reads it.
  testing::write_file(dir / "big.bin", "");
  fs::resize_file(dir / "big.bin", 2'147'483'602);
  // Reading 2 GiB takes a loaded machine long: a deadline within the test's own.
  const HostResult r = testing::run_host({"qvr_append_rram_bin", "--input-qvr-path", "t.qvr", "--output-qvr-path",
                                          "t.qvr", "--bin-path", "big.bin", "--address", "0", "--extra-info", ""},
                                         dir.path(), std::chrono::seconds(270));
  EXPECT_EQ(r.code, 1000000) << r.text();
  EXPECT_TRUE(contains(r.out, "Unexpected error: Error parsing message with type 'Archive' from 't.qvr'\n"))
      << r.text();
  EXPECT_EQ(testing::read_file(dir / "t.qvr"), archive);
  EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"big.bin", "logs", "t.qvr"}));
}

TEST(OutputFilesEndToEnd, AnExportPastTheFileSizeLimitLeavesNoPartialFile) {
  ArchiveRun a;
  testing::write_file(a.dir / "big.bin", std::string(200000, 'x'));
  ASSERT_EQ(a.host({"qvr_append_flash_bin", "--input-qvr-path", "in.qvr", "--output-qvr-path", "big.qvr",
                    "--bin-path", "big.bin", "--address", "0x10000", "--erasing-region-size", "0x40000",
                    "--extra-info", "big"})
                .code,
            0);
  ASSERT_EQ(a.host({"qvr_export", "--qvr-path", "big.qvr", "--export-dir", "all"}).code, 0);
  const HostResult r =
      a.host({"qvr_export", "--qvr-path", "big.qvr", "--export-dir", "out"}, {"/usr/bin/prlimit", "--fsize=65536"});
  EXPECT_EQ(r.code, 1000000) << r.text();
  EXPECT_TRUE(contains(r.text(), "[Errno 27] File too large: 'out/")) << r.text();
  // What is there is whole; the large payload and any temporary file are not.
  const std::vector<std::string> written = testing::file_names(a.dir / "out");
  for (const std::string& name : written) {
    EXPECT_EQ(testing::read_file(a.dir / "out" / name), testing::read_file(a.dir / "all" / name)) << name;
  }
  const std::vector<std::string> all = testing::file_names(a.dir / "all");
  const auto big = std::find_if(all.begin(), all.end(), [&](const std::string& name) {
    return fs::file_size(a.dir / "all" / name) == 200000;
  });
  ASSERT_NE(big, all.end());
  EXPECT_EQ(std::count(written.begin(), written.end(), *big), 0);
}

TEST(OutputFilesEndToEnd, AnEndlessBinFileIsRefusedInBoundedMemory) {
  ArchiveRun a;
  testing::Wrapper limit;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers reserve far more address space than this for their shadow memory.
  limit = {"/usr/bin/prlimit", "--as=3221225472"};
#endif
  const HostResult r = a.host({"qvr_append_flash_bin", "--input-qvr-path", "in.qvr", "--output-qvr-path", "out.qvr",
                               "--bin-path", "/dev/zero", "--address", "0x10000", "--erasing-region-size", "0x1000",
                               "--extra-info", "zero"},
                              limit);
  EXPECT_EQ(r.code, 1000000) << r.text();
  EXPECT_TRUE(contains(r.text(), "Unexpected error: File '/dev/zero' is larger than")) << r.text();
  EXPECT_FALSE(fs::exists(a.dir / "out.qvr"));
}


// A 100 MB archive in a working folder, and what an append of one erase command makes of it: for
// runs that a signal meets while they write.
struct LargeArchive {
  ArchiveRun a;
  std::string old_content;
  std::string new_content;
  LargeArchive() {
    const Bytes image = random_bytes(100 << 20, 31);
    testing::write_file(a.dir / "big.bin", std::string(image.begin(), image.end()));
    HostResult r = a.host({"qvr_append_flash_bin", "--input-qvr-path", "in.qvr", "--output-qvr-path", "big.qvr",
                           "--bin-path", "big.bin", "--address", "0x10000", "--erasing-region-size", "0x8000000",
                           "--extra-info", "big"});
    EXPECT_EQ(r.code, 0) << r.text();
    r = a.host(erase("big.qvr", "expected.qvr"));
    EXPECT_EQ(r.code, 0) << r.text();
    old_content = testing::read_file(a.dir / "big.qvr");
    new_content = testing::read_file(a.dir / "expected.qvr");
    for (const char* name : {"big.bin", "big.qvr", "expected.qvr"}) fs::remove(a.dir / name);
  }
  static std::vector<std::string> erase(const std::string& input, const std::string& output) {
    return {"qvr_append_flash_erase", "--input-qvr-path", input, "--output-qvr-path", output,
            "--address", "0x10000", "--size", "0x2000"};
  }
  // Puts the old archive at `name` (with a second name `link` when it is not empty): an append
  // there writes in place.
  void place(const std::string& name, const std::string& link) const {
    for (const std::string& n : {name, link}) {
      if (!n.empty()) fs::remove(a.dir / n);
    }
    testing::write_file(a.dir / name, old_content);
    if (!link.empty()) fs::create_hard_link(a.dir / name, a.dir / link);
  }
};

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGHUP"; }

// What a signal in the test below waits for before it is sent.
enum class Moment { STARTED, TEMPORARY_FILE, RENAMED };

bool reached(Moment moment, const fs::path& dir, ino_t old_inode) {
  switch (moment) {
    case Moment::STARTED:
      return true;
    case Moment::TEMPORARY_FILE:
      for (const std::string& name : testing::file_names(dir)) {
        if (name.rfind(".work.qvr.", 0) == 0) return true;
      }
      return false;
    case Moment::RENAMED:
      return inode(dir / "work.qvr") != old_inode;
  }
  return true;
}

// The commit point is the rename (or, in place, the start of the write): whenever a Ctrl+C or a
// hang-up comes, the archive is the old one and the run fails, or the new one and the run ends 0,
// and no temporary file stays. The moments are spread over the run, before, during and after the
// temporary file's write and sync (the delays only spread them: any moment must give one of the
// two outcomes).
TEST(OutputFilesEndToEnd, AnInterruptAtAnyMomentLeavesTheOldOrTheNewArchive) {
  const LargeArchive big;
  if (::testing::Test::HasFailure()) return;
  struct Case {
    int sig;
    std::string link;  // a second name: the append writes in place
    Moment moment;
    std::chrono::milliseconds after;
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {SIGINT, "", Moment::STARTED, milliseconds(0)},
      {SIGHUP, "", Moment::TEMPORARY_FILE, milliseconds(0)},
      {SIGINT, "", Moment::TEMPORARY_FILE, milliseconds(150)},
      {SIGHUP, "", Moment::TEMPORARY_FILE, milliseconds(400)},
      {SIGINT, "", Moment::RENAMED, milliseconds(0)},
      {SIGHUP, "link.qvr", Moment::STARTED, milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(signal_name(c.sig)) + " " + c.link + " at moment " +
                 std::to_string(static_cast<int>(c.moment)) + " +" + std::to_string(c.after.count()) + " ms");
    big.place("work.qvr", c.link);
    const ino_t old_inode = inode(big.a.dir / "work.qvr");
    testing::HostProcess host(LargeArchive::erase("work.qvr", "work.qvr"), big.a.dir.path());
    testing::wait_until(
        [&] {
          const std::string out = host.output_so_far();
          return contains(out, "Exit code") ||
                 (contains(out, "Task Started") && reached(c.moment, big.a.dir.path(), old_inode));
        },
        std::chrono::seconds(120));
    std::this_thread::sleep_for(c.after);
    ::kill(host.pid(), c.sig);
    const HostResult r = host.wait();
    const std::string now = testing::read_file(big.a.dir / "work.qvr");
    const bool is_new = now == big.new_content;
    EXPECT_TRUE(is_new || now == big.old_content) << "a mix of " << now.size() << " bytes";
    EXPECT_EQ(r.code == 0, is_new) << r.text();
    if (c.moment == Moment::RENAMED) {
      EXPECT_EQ(r.code, 0) << r.text();
    }
    if (!c.link.empty()) {
      EXPECT_EQ(inode(big.a.dir / "work.qvr"), inode(big.a.dir / c.link));
    }
    std::vector<std::string> names = {"in.qvr", "logs", "work.qvr"};
    if (!c.link.empty()) names.insert(names.begin() + 1, c.link);
    EXPECT_EQ(testing::file_names(big.a.dir.path()), names);
  }
}

// A hang-up once the in-place write of a hard-linked archive has begun (its time stamp moved)
// waits for the write, and the run, having its result, ends 0.
TEST(OutputFilesEndToEnd, AHangUpDuringAnInPlaceWriteLetsTheRunComplete) {
  const LargeArchive big;
  if (::testing::Test::HasFailure()) return;
  big.place("work.qvr", "link.qvr");
  const timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (big.a.dir / "work.qvr").c_str(), long_ago, 0), 0);
  const auto modified = [&] {
    struct stat st {};
    return ::stat((big.a.dir / "link.qvr").c_str(), &st) == 0 && st.st_mtim.tv_sec != long_ago[0].tv_sec;
  };
  testing::HostProcess host(LargeArchive::erase("work.qvr", "work.qvr"), big.a.dir.path());
  testing::wait_until([&] { return modified() || contains(host.output_so_far(), "Exit code"); },
                      std::chrono::seconds(120));
  ::kill(host.pid(), SIGHUP);
  const HostResult r = host.wait();
  EXPECT_EQ(r.code, 0) << r.text();
  EXPECT_FALSE(contains(r.text(), "Interrupted by user")) << r.text();
  EXPECT_TRUE(testing::read_file(big.a.dir / "link.qvr") == big.new_content);
  EXPECT_EQ(inode(big.a.dir / "work.qvr"), inode(big.a.dir / "link.qvr"));
}

}  // namespace
}  // namespace morvik::task
