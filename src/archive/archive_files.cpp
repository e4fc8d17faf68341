/*
 * Turns the bounded platform read into a plain string result: an empty optional becomes a
 * ValueError naming the file and the limit, otherwise the content is moved out.
 */
#include "archive/archive_files.h"

#include <fmt/format.h>

#include "error/error_text.h"
#include "error/plain_errors.h"
#include "platform/input_file.h"

namespace morvik::archive {

std::string read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  std::optional<std::string> data = platform::read_whole_file_within(path, limit);
  if (!data) {
    throw error::ValueError(fmt::format("File {} is larger than {} bytes, more than a command can hold",
                                        error::quote_literal(path.string()), limit));
  }
  return std::move(*data);
}

}  // namespace morvik::archive
