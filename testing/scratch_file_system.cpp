#include "testing/scratch_file_system.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <exception>

#include "testing/child_step.h"
#include "testing/run_command.h"

namespace morvik::testing {
namespace fs = std::filesystem;

std::string on_fresh_file_system(const TempDir& dir, const std::string& type, int megabytes,
                                 const std::function<std::string(const fs::path&)>& step) {
  const fs::path image = dir / (type + ".img");
  const fs::path mounted = dir / "mnt";
  fs::create_directories(mounted);
  return run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return NO_FRESH_FILE_SYSTEM;
    }
    const std::string make = "truncate -s " + std::to_string(megabytes) + "M " + shell_quote(image.string()) +
                             " && mkfs." + type + " -q -F -m 0 " + shell_quote(image.string()) + " && mount -o loop " +
                             shell_quote(image.string()) + " " + shell_quote(mounted.string());
    if (run_command(make + " 2>&1").exit_code != 0) return NO_FRESH_FILE_SYSTEM;
    std::string result;
    std::string thrown;
    try {
      result = step(mounted);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    ::umount2(mounted.c_str(), MNT_DETACH);
    return result + thrown;
  });
}

// What is left is set aside first, as one contiguous extent, and freed last: a reservation into it
// then takes as few extents as on an empty disk. (Space freed from the end of the filling file
// would lie wherever the writes of its last part were placed, and a reservation into many fragments
// grows the file's extent tree by a block that no truncation gives back.) Freed blocks are taken
// again only once their deletion is committed, so the file system is synced before the spare space
// is set aside (files removed just before, an earlier fill) and again after it is freed.
void fill(const fs::path& folder, std::uint64_t leave) {
  const fs::path spare = folder / "spare";
  if (leave > 0) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::syncfs(dir);
    ::close(dir);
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
  ::syncfs(fd);
  ::close(fd);
}

std::uint64_t free_blocks(const fs::path& folder) {
  struct statvfs vfs {};
  ::statvfs(folder.c_str(), &vfs);
  return vfs.f_bfree;
}

}  // namespace morvik::testing
