// The archive subcommands end to end: the built morvikhost on archives in a temporary folder,
// the full exit code read from its DISPLAY_EXIT_CODE line, the archives read back with the
// reader of the product.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/qvr_file_parser.h"
#include "testing/device_run.h"
#include "testing/host_process.h"
#include "testing/blocked_call.h"
#include "testing/temp_dir.h"
#include "testing/text_search.h"
#include "testing/wait.h"

namespace morvik::task {
namespace {

namespace fs = std::filesystem;
using testing::HostResult;

using testing::contains;

// The erase addresses an archive holds, sorted.
std::vector<std::int64_t> erase_addresses(const fs::path& archive) {
  std::vector<std::int64_t> addresses;
  for (const auto& erase : archive::QvrFileParser(archive).get_erase_flash_commands()) {
    addresses.push_back(erase.address);
  }
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

// Eight appends at once to one archive, which each names in its own way: every run must see the
// commands of those before it, whether the saves rename a new archive over the old one or (for
// a file with two links) write it in place.
TEST(ArchiveTasksEndToEnd, ParallelAppendsToOneArchiveKeepEveryCommand) {
  for (const bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "with a hard link" : "renamed over");
    testing::TempDir dir;
    testing::write_file(dir / "par.qvr", "");
    fs::create_symlink("par.qvr", dir / "link.qvr");
    fs::create_directory(dir / "sub");
    std::vector<std::string> names = {"link.qvr", "logs", "par.qvr", "sub"};
    // Input and output, used in turn.
    std::vector<std::pair<std::string, std::string>> paths = {{"par.qvr", "par.qvr"},
                                                              {"link.qvr", "par.qvr"},
                                                              {"par.qvr", "link.qvr"},
                                                              {"./par.qvr", "sub/../par.qvr"},
                                                              {(dir / "par.qvr").string(), "link.qvr"}};
    if (hard_link) {
      fs::create_hard_link(dir / "par.qvr", dir / "sub" / "hard.qvr");
      paths.insert(paths.begin() + 1, {"sub/hard.qvr", "sub/hard.qvr"});
    }
    std::vector<std::unique_ptr<testing::HostProcess>> runs;
    for (std::size_t i = 0; i < 8; ++i) {
      const auto& [input, output] = paths[i % paths.size()];
      runs.push_back(std::make_unique<testing::HostProcess>(
          std::vector<std::string>{"qvr_append_flash_erase", "--input-qvr-path", input, "--output-qvr-path", output,
                                   "--address", std::to_string(i * 0x1000), "--size", "0x1000"},
          dir.path()));
    }
    for (const auto& run : runs) {
      const HostResult r = run->wait();
      EXPECT_EQ(r.code, 0) << r.text();
    }
    EXPECT_EQ(erase_addresses(dir / "par.qvr"),
              (std::vector<std::int64_t>{0, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000}));
    EXPECT_TRUE(fs::is_symlink(dir / "link.qvr"));
    EXPECT_EQ(testing::file_names(dir.path()), names);
    if (hard_link) {
      EXPECT_TRUE(fs::equivalent(dir / "par.qvr", dir / "sub" / "hard.qvr"));
    }
  }
}

// The lock needs no more than the append itself: an ordinary user may append to an archive in a
// folder that they may enter and write but not list.
TEST(ArchiveTasksEndToEnd, AnAppendInAFolderThatCannotBeListedTakesItsLock) {
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  fs::create_directory(dir / "drop");
  testing::write_file(dir / "drop" / "a.qvr", "");
  fs::permissions(dir / "drop" / "a.qvr", fs::perms(0666));
  fs::permissions(dir / "drop", fs::perms(0733));
  const HostResult r = testing::run_host({"qvr_append_flash_erase", "--input-qvr-path", "drop/a.qvr",
                                          "--output-qvr-path", "drop/a.qvr", "--address", "0x3000", "--size",
                                          "0x1000"},
                                         dir.path(), std::chrono::seconds(120), testing::as_unprivileged_user());
  fs::permissions(dir / "drop", fs::perms::all);
  EXPECT_EQ(r.code, 0) << r.text();
  EXPECT_EQ(erase_addresses(dir / "drop" / "a.qvr"), std::vector<std::int64_t>{0x3000});
}

// Holds a lock of `path` as another process would: through an open of this process.
class HeldLock {
 public:
  HeldLock(const fs::path& path, int operation) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, operation | LOCK_NB), 0) << path;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string waiting_line(const std::string& name) {
  return "Waiting for another process that holds '" + name + "'...";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs `host` while `lock` is held: the run must say that it waits for `name`, and do nothing
// more until the lock goes; a run that takes no lock ends at once and fails here instead. The line
// comes before the run blocks in its lock wait: once it blocks there, a missing line fails within
// seconds.
HostResult run_against_held_lock(testing::HostProcess& host, HeldLock& lock, const std::string& name,
                                 const std::string& not_before) {
  const auto said_or_ended = [&] {
    const std::string so_far = host.output_so_far();
    return contains(so_far, waiting_line(name)) || contains(so_far, "Exit code:");
  };
  const bool waited =
      testing::wait_until([&] { return said_or_ended() || testing::any_thread_blocked_in(host.pid(), SYS_flock); },
                          std::chrono::seconds(60)) &&
      testing::wait_until(said_or_ended, std::chrono::seconds(5));
  const std::string so_far = host.output_so_far();
  EXPECT_TRUE(waited && contains(so_far, waiting_line(name))) << so_far;
  EXPECT_FALSE(contains(so_far, not_before)) << so_far;
  lock.release();
  const HostResult r = host.wait(std::chrono::seconds(60));
  EXPECT_EQ(occurrences(r.out, waiting_line(name)), 1u) << r.text();
  return r;
}

// Every reader of an archive takes its shared lock and every writer the exclusive one, for the
// whole read or write: each run here meets a lock that conflicts with its own and waits for it.
TEST(ArchiveTasksEndToEnd, ArchiveReadersAndWritersWaitForTheLockOfTheFile) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string locked;
    int held;
    std::string not_before;  // what the run prints only once it has its lock
  };
  const std::vector<std::string> erase = {"--address", "0x5000", "--size", "0x1000"};
  const auto append = [&](const std::string& input, const std::string& output) {
    std::vector<std::string> args = {"qvr_append_flash_erase", "--input-qvr-path", input, "--output-qvr-path", output};
    args.insert(args.end(), erase.begin(), erase.end());
    return args;
  };
  const std::vector<Case> cases = {
      {"show after a writer", {"qvr_show", "--qvr-path", "a.qvr"}, "a.qvr", LOCK_EX, "Archive Meta Information"},
      {"export after a writer", {"qvr_export", "--qvr-path", "a.qvr", "--export-dir", "out"}, "a.qvr", LOCK_EX,
       "Exit code:"},
      {"append after the writer of its input", append("a.qvr", "b.qvr"), "a.qvr", LOCK_EX, "Exit code:"},
      {"append after a reader of its output", append("b.qvr", "a.qvr"), "a.qvr", LOCK_SH, "Exit code:"},
      {"append in place after a reader", append("a.qvr", "a.qvr"), "a.qvr", LOCK_SH, "Exit code:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::write_file(dir / "a.qvr", "");
    testing::write_file(dir / "b.qvr", "");
    HeldLock lock(dir / c.locked, c.held);
    testing::HostProcess host(c.args, dir.path());
    const HostResult r = run_against_held_lock(host, lock, c.locked, c.not_before);
    EXPECT_EQ(r.code, 0) << r.text();
  }
}

// The device runs: prog_qvr reads its archive under the shared lock, and dump_bin writes its
// output under the exclusive one (here a file of two links, which is written in place).
TEST(ArchiveTasksEndToEnd, DeviceRunsWaitForTheLockOfTheirFile) {
  {
    SCOPED_TRACE("prog_qvr after a writer of its archive");
    testing::DeviceRun run(testing::resident_loader_config());
    const Bytes image = testing::random_bytes(3000, 7);
    ::Archive a;
    auto* load = a.add_script()->mutable_loadrram();
    load->mutable_commonloadrram()->mutable_commonload()->set_image(std::string(image.begin(), image.end()));
    load->mutable_commonloadrram()->set_region_size(0x1000);
    // A partition name from the file reaches the log with its control characters escaped.
    load->set_extrainfo("boot\x1b[2J\r");
    testing::write_file(run.path("image.qvr"), a.SerializeAsString());
    HeldLock lock(run.path("image.qvr"), LOCK_EX);
    testing::HostProcess host(run.args_with_serial({"prog_qvr", "--qvr-path", "image.qvr", "--morvik-mode", "rram"}),
                              run.dir.path());
    const HostResult r = run_against_held_lock(host, lock, "image.qvr", "Programming");
    EXPECT_EQ(r.code, 0) << r.text();
    EXPECT_EQ(run.chip->read_memory(0, image.size()), image);
    EXPECT_TRUE(contains(r.out, "=== Programming boot\\x1b[2J\\x0d start ===")) << r.text();
    EXPECT_FALSE(contains(r.out, "\x1b") || contains(r.out, "\r")) << r.text();
  }
  {
    SCOPED_TRACE("dump_bin after a reader of its output");
    testing::DeviceRun run(testing::resident_loader_config());
    const Bytes content = testing::random_bytes(5000, 8);
    run.chip->write_memory(0x200000, content);
    run.write("out.bin", Bytes(100, 0x11));
    fs::create_hard_link(run.path("out.bin"), run.path("second.bin"));
    HeldLock lock(run.path("out.bin"), LOCK_SH);
    testing::HostProcess host(run.args_with_serial({"dump_bin", "--output", "out.bin", "--address", "0x200000",
                                                    "--size", "5000", "--morvik-mode", "rram"}),
                              run.dir.path());
    const HostResult r = run_against_held_lock(host, lock, "out.bin", "Exit code:");
    EXPECT_EQ(r.code, 0) << r.text();
    EXPECT_EQ(run.read("out.bin"), content);
  }
}

TEST(ArchiveTasksEndToEnd, AnArchiveOfCountlessEmptyFieldsIsRefusedInBoundedMemory) {
  // Two bytes a field: the file stays small, what the parser would build of it does not.
  const auto crafted = [](const std::string& head, char tag) {
    std::string data = head + std::string(20'000'000, '\0');
    for (std::size_t i = head.size(); i < data.size(); i += 2) data[i] = tag;
    return data;
  };
  struct Case {
    const char* name;
    std::string data;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"ten million empty commands", crafted("", '\x12'),
       "more than 1048576 commands, more than a chip's storage could use"},
      // Field 9 of a command; the length is the 20,000,000 bytes that follow.
      {"one command of ten million empty unknown fields", crafted("\x12\x80\xda\xc4\x09", '\x4a'),
       "more than 1048576 fields that the archive format does not know"},
  };
  testing::Wrapper limit;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers reserve far more address space than this for their shadow memory. A refusal while
  // reading stays near 200 MiB; a parse that ran to the end would take about 660 MiB.
  limit = {"/usr/bin/prlimit", "--as=402653184"};
#endif
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "c.qvr", c.data);
    const HostResult r =
        testing::run_host({"qvr_show", "--qvr-path", "c.qvr"}, dir.path(), std::chrono::seconds(120), limit);
    EXPECT_EQ(r.code, 1000000) << r.text();
    EXPECT_TRUE(contains(r.out, "Unexpected error: Error parsing message with type 'Archive' from 'c.qvr': " + c.refusal))
        << r.text();
  }
}

}  // namespace
}  // namespace morvik::task
