// A failed file call of the report writer as OsError: "[Errno 2] No such file or directory: 'x.csv'".
#pragma once

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "error/plain_errors.h"
#include "error/error_text.h"

namespace morvik::csv_report {

[[noreturn]] inline void throw_os_error(int err, const std::filesystem::path& path) {
  throw error::OsError(fmt::format("[Errno {}] {}: {}", err, std::strerror(err), error::quote_literal(path.string())));
}

}  // namespace morvik::csv_report
