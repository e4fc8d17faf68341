/*
 * Renames in one system call that refuses a taken target, falling back to a hard link plus unlink
 * where that call is unsupported; failures end in an OsError naming both paths.
 */
#include "csv_report/move_no_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "error/plain_errors.h"
#include "error/error_text.h"

namespace morvik::csv_report {

namespace {

[[noreturn]] void fail(int err, const std::filesystem::path& from, const std::filesystem::path& to) {
  throw error::OsError(fmt::format("[Errno {}] {}: {} -> {}", err, std::strerror(err), error::quote_literal(from.string()),
                                   error::quote_literal(to.string())));
}

}  // namespace

void move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  const int err = errno;
  // A taken name gives EEXIST (17), so it throws here without trying the fallback.
  if (err != EINVAL && err != ENOSYS) fail(err, from, to);
  // File systems without the no-replace rename: a hard link fails on a taken name just as well.
  if (::link(from.c_str(), to.c_str()) != 0) fail(errno, from, to);
  // Until this succeeds both names refer to the same file, so undoing the link loses no data.
  if (::unlink(from.c_str()) != 0) {
    // Kept because the undoing unlink may overwrite errno.
    const int unlink_err = errno;
    ::unlink(to.c_str());
    fail(unlink_err, from, to);
  }
}

}  // namespace morvik::csv_report
