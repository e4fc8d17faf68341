// A failed system call on a path, as OsError in the one form every file error takes:
// "[Errno 2] No such file or directory: 'binfile/morvik.bin'". The path is quoted as every other
// message quotes a text ("it's.qvr" in double quotes, control characters escaped).
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <string_view>

#include "error/error_text.h"
#include "error/plain_errors.h"

namespace morvik::error {

// The one form of a system error's text: "[Errno 5] Input/output error", or with a reason of
// its own ("[Errno -2] Name or service not known").
inline std::string errno_text(int err, std::string_view reason) { return fmt::format("[Errno {}] {}", err, reason); }
inline std::string errno_text(int err) { return errno_text(err, std::strerror(err)); }

// A failed call with no path to name.
inline OsError os_error(int err) { return OsError(errno_text(err)); }

inline OsError os_error(int err, const std::string& path) {
  return OsError(fmt::format("{}: {}", errno_text(err), quote_literal(path)));
}

[[noreturn]] inline void throw_os_error(int err, const std::string& path) { throw os_error(err, path); }

// A failed call on two paths, a move: "[Errno 17] File exists: 'a.csv' -> 'b.csv'".
inline OsError os_error(int err, const std::string& from, const std::string& to) {
  return OsError(fmt::format("{}: {} -> {}", errno_text(err), quote_literal(from), quote_literal(to)));
}

}  // namespace morvik::error
