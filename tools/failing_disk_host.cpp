// morvikhost on a disk that refuses one kind of call with EIO: what a run says when the disk fails
// once an output's new content is in place. This program's own fsync() and ftruncate() replace
// the C library's for the whole process, and the run is morvikhost's own code.
//
//   failing_disk_host folder-sync build/normal/morvikhost qvr_append_rram_erase ...
//
// The first argument names the call that fails: "folder-sync" (fsync of a folder), "file-sync"
// (fsync of a regular file) or "truncate" (ftruncate). The second is the program this one stands
// in for (its name is the one the run shows, as the tests' wrappers put it there); the rest are
// that program's arguments.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/common_launcher.h"
#include "platform/standard_streams.h"

namespace {

enum class Failing { NOTHING, FOLDER_SYNC, FILE_SYNC, TRUNCATE };
Failing g_failing = Failing::NOTHING;

bool is_kind(int fd, mode_t kind) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

int refused() {
  errno = EIO;
  return -1;
}

}  // namespace

extern "C" int fsync(int fd) {
  if ((g_failing == Failing::FOLDER_SYNC && is_kind(fd, S_IFDIR)) ||
      (g_failing == Failing::FILE_SYNC && is_kind(fd, S_IFREG))) {
    return refused();
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int ftruncate(int fd, off_t length) {
  if (g_failing == Failing::TRUNCATE) return refused();
  return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: failing_disk_host folder-sync|file-sync|truncate PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  if (std::strcmp(argv[1], "folder-sync") == 0) {
    g_failing = Failing::FOLDER_SYNC;
  } else if (std::strcmp(argv[1], "file-sync") == 0) {
    g_failing = Failing::FILE_SYNC;
  } else if (std::strcmp(argv[1], "truncate") == 0) {
    g_failing = Failing::TRUNCATE;
  } else {
    std::fprintf(stderr, "failing_disk_host: unknown call '%s'\n", argv[1]);
    return 2;
  }
  morvik::platform::open_null_on_closed_standard_streams();
  morvik::app::launch_app(argc - 2, argv + 2);
}
