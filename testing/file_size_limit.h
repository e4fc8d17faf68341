// A limit on the size of the files this process writes (RLIMIT_FSIZE), for as long as the object
// lives: a write past it fails with EFBIG (SIGXFSZ, which would end the process, is ignored
// meanwhile). In a child (testing::run_in_child) where it must not outlive the step, or in the
// test process itself around one step.
//
//   const testing::FileSizeLimit limit(64 * 1024);
//   if (!limit.set()) return std::string("no limit");
//   ... the step that writes too much ...
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace morvik::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();  // the limit and the SIGXFSZ handling as they were
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Whether the limit is in force (a limit above the hard one is refused to an ordinary user).
  bool set() const { return set_; }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
  bool set_ = false;
};

}  // namespace morvik::testing
