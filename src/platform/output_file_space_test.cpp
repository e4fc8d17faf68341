// Disk space and output files: a write in place fails on a file-size limit or a full disk before
// a byte of the old content changes, holds its space where the file system cannot reserve, and
// gives back a reservation that failed.
#include "platform/output_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/output_file_test_support.h"
#include "testing/child_step.h"
#include "testing/file_size_limit.h"
#include "testing/scratch_file_system.h"
#include "testing/temp_dir.h"

namespace morvik::platform::output_file_test {
namespace {

// What `step` threw in a child process whose files may not grow past `bytes`.
std::string under_size_limit(rlim_t bytes, const std::function<void()>& step) {
  return testing::run_in_child([&] {
    const testing::FileSizeLimit limit(bytes);
    return thrown_by(step);
  });
}

TEST(OutputFile, AnInPlaceWriteFailsOnTheFileSizeLimitBeforeChangingAByte) {
  const std::string data = pattern(10000);
  for (const Writer& w : writers()) {
    if (w.keeps_rest) continue;  // a merge stays as far as it was written
    SCOPED_TRACE(w.name);
    const LinkedFile f;
    EXPECT_EQ(under_size_limit(8192, [&] { w.write(f.file, data); }),
              "[Errno 27] File too large: '" + f.file.string() + "'");
    f.expect_content(f.old);
  }
  // The offset part of a dump counts.
  const LinkedFile f;
  EXPECT_EQ(under_size_limit(8192, [&] { recreate(f.file, "abc", 8190); }),
            "[Errno 27] File too large: '" + f.file.string() + "'");
  f.expect_content(f.old);
  recreate(f.file, "abc", 5);
  f.expect_content(std::string(5, '\0') + "abc");
}

// Two faults that come with a mount, each in a mount namespace of its own so that the mount goes
// with the child: a file mounted over another, whose rename fails (EBUSY), is written in place;
// on a full small file system the old content stays, whether it is replaced or written in place.
TEST(OutputFile, AFullDiskAndABindMountedFile) {
  struct Row {
    const char* name;
    std::function<int(const fs::path& dir)> mount;  // 0, or what refused the mount
    std::function<std::string(const fs::path& dir)> step;
    std::function<void(const fs::path& dir, const std::string& outcome)> check;
  };
  const std::vector<Row> rows = {
      {"a bind-mounted file",
       [](const fs::path& dir) {
         return ::mount((dir / "source.bin").c_str(), (dir / "mounted.bin").c_str(), nullptr, MS_BIND, nullptr);
       },
       [](const fs::path& dir) {
         // A rename over a mount point fails (EBUSY): the file is written in place.
         save(dir / "mounted.bin", "saved through the mount");
         return std::string();
       },
       [](const fs::path& dir, const std::string& outcome) {
         EXPECT_EQ(outcome, "");
         EXPECT_EQ(read_file(dir / "source.bin"), "saved through the mount");
         EXPECT_EQ(read_file(dir / "mounted.bin"), "under the mount");
       }},
      {"a full disk",
       [](const fs::path& dir) { return ::mount("none", (dir / "small").c_str(), "tmpfs", 0, "size=256k"); },
       [](const fs::path& dir) {
         // Two files, one with two names, and the rest of the space taken.
         const fs::path small = dir / "small";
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
           report += name + (": " + thrown_by([&] { save(small / name, pattern(65536)); }));
           report += read_file(small / name) == old ? ", kept; " : ", changed; ";
         }
         for (const std::string& name : testing::file_names(small)) report += name + " ";
         return report;
       },
       [](const fs::path& dir, const std::string& outcome) {
         const fs::path small = dir / "small";
         const std::string no_space = "[Errno 28] No space left on device: '";
         EXPECT_EQ(outcome, "single.bin: " + no_space + (small / "single.bin").string() + "', kept; linked.bin: " +
                                no_space + (small / "linked.bin").string() +
                                "', kept; fill linked.bin other.bin single.bin ");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    fs::create_directory(dir / "small");
    write_file(dir / "source.bin", "source");
    write_file(dir / "mounted.bin", "under the mount");
    const std::string refused = "mounts refused";
    const std::string outcome = testing::run_in_child([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          row.mount(dir.path()) != 0) {
        return refused;
      }
      return row.step(dir.path());
    });
    if (outcome == refused) GTEST_SKIP() << "tmpfs and bind mounts are refused here";
    row.check(dir.path(), outcome);
    EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"mounted.bin", "small", "source.bin"}));
  }
}

// A file system that cannot reserve (ext2): an in-place write holds its space by growing the file
// by its new tail first; where that fails, or where the file has holes, the old content stays.
TEST(OutputFile, AnInPlaceWriteWithoutReservationKeepsTheOldContentOnFailure) {
  TempDir dir;
  const std::string outcome = testing::on_fresh_file_system(dir, "ext2", 8, [](const fs::path& mnt) {
    std::string report;
    const auto linked = [&](const std::string& name, const std::string& content, off_t hole) {
      write_file(mnt / name, content);
      if (hole > 0) ::truncate((mnt / name).c_str(), hole);
      fs::create_hard_link(mnt / name, mnt / (name + ".link"));
      return read_file(mnt / name);
    };
    // With room: written in place.
    linked("roomy.qvr", "14-byte archiv", 0);
    report += "roomy: " + thrown_by([&] { save(mnt / "roomy.qvr", pattern(100000)); });
    report += read_file(mnt / "roomy.qvr.link") == pattern(100000) ? " new; " : " wrong; ";
    // A file with a hole: writing into it could need blocks that are not there.
    const std::string sparse = linked("sparse.qvr", "x", 1 << 20);
    report += "sparse: " + thrown_by([&] { save(mnt / "sparse.qvr", pattern(3 << 20)); });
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
    report += "inner: " + thrown_by([&] { save(mnt / "inner.qvr", pattern(inner.size())); });
    report += read_file(mnt / "inner.qvr") == inner ? " kept; " : " changed; ";
    // A disk with room for part of the new content: the growth itself fails half way and is cut
    // back (grown first, the old bytes are untouched until then).
    const std::string old = linked("full.qvr", "14-byte archiv", 0);
    testing::fill(mnt, 256 << 10);
    report += "full: " + thrown_by([&] { save(mnt / "full.qvr", pattern(3 << 20)); });
    report += read_file(mnt / "full.qvr") == old ? " kept; " : " changed; ";
    for (const std::string& name : testing::file_names(mnt)) report += name + " ";
    return report;
  });
  if (outcome == testing::NO_FRESH_FILE_SYSTEM) GTEST_SKIP() << "no loop devices here";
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
  const std::string outcome = testing::on_fresh_file_system(dir, "ext4", 32, [](const fs::path& mnt) {
    std::string report;
    for (const off_t hole : {off_t{0}, off_t{1} << 20}) {
      const fs::path file = mnt / "out.qvr";
      write_file(file, "14-byte archiv");
      if (hole > 0) ::truncate(file.c_str(), hole);
      fs::create_hard_link(file, mnt / "other.qvr");
      const std::string old = read_file(file);
      testing::fill(mnt, 512 << 10);
      const blkcnt_t blocks = link_status(file).st_blocks;
      const std::uint64_t free = testing::free_blocks(mnt);
      report += thrown_by([&] { save(file, pattern(8 << 20)); }).substr(0, 13);
      report += read_file(file) == old ? " kept" : " changed";
      report += link_status(file).st_blocks == blocks ? " same blocks" : " blocks " + std::to_string(blocks) + "->" +
                                                                        std::to_string(link_status(file).st_blocks);
      report += testing::free_blocks(mnt) == free ? " same free; " : " free changed; ";
      fs::remove(file);
      fs::remove(mnt / "other.qvr");
      fs::remove(mnt / "fill");
    }
    return report;
  });
  if (outcome == testing::NO_FRESH_FILE_SYSTEM) GTEST_SKIP() << "no loop devices here";
  EXPECT_EQ(outcome, "[Errno 28] No kept same blocks same free; [Errno 28] No kept same blocks same free; ");
}

}  // namespace
}  // namespace morvik::platform::output_file_test
