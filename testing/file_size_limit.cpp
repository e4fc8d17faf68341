/*
 * Ignores SIGXFSZ before it lowers only the soft limit, so the destructor can raise that to the
 * saved value without privilege.
 */
#include "testing/file_size_limit.h"

namespace morvik::testing {

FileSizeLimit::FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
  if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
  rlimit limit = old_;
  limit.rlim_cur = bytes;
  set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  if (set_) ::setrlimit(RLIMIT_FSIZE, &old_);
  std::signal(SIGXFSZ, old_handler_);
}

}  // namespace morvik::testing
