// A file-size limit (RLIMIT_FSIZE) for a scope: a write that would make a file longer fails with
// EFBIG, as on a disk that fills up at that point, instead of ending the process with SIGXFSZ.
// The limit is the process's: lower it in a child (testing::ChildStep) where other threads of the
// test may be writing.
//
//   {
//     const testing::FileSizeLimit limit(8192);
//     EXPECT_THROW(save(path, data_of_10000_bytes), error::OsError);   // [Errno 27] File too large
//   }  // the old limit and SIGXFSZ's handling are back
#pragma once

#include <sys/resource.h>

namespace morvik::testing {

class FileSizeLimit {
 public:
  // Throws std::runtime_error when the limit cannot be set.
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace morvik::testing
