/*
 * Reads image files into memory, reports their sizes and computes SHA-256 digests. Opening and
 * reading turn failures into OS errors that carry the errno and the path, and read_whole_file
 * builds on open_image_file for this. The RAM image checks look at the file's status alone and
 * never open it.
 */
#include "operation/image_files.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "error/os_error.h"
#include "error/error_text.h"
#include "error/plain_errors.h"
#include "platform/file_identity.h"
#include "platform/input_file.h"

namespace morvik::operation {

std::shared_ptr<std::istream> open_image_file(const std::filesystem::path& path) {
  // Tested before opening, since on POSIX a folder can be opened for reading and would fail only
  // at the first read.
  if (platform::is_folder(path)) error::throw_os_error(EISDIR, path);
  auto file = std::make_shared<platform::InputFile>(path);
  if (!file->is_open()) error::throw_os_error(file->open_error(), path);
  return file;
}

Bytes read_whole_file(const std::filesystem::path& path) {
  const auto file = open_image_file(path);
  file->exceptions(std::ios::badbit);  // a failed read throws with its errno
  Bytes data;
  char buf[65536];
  try {
    // The last, short block sets the fail state, so gcount decides whether it still counts: 70000
    // bytes arrive as 65536, then 4464, and the next read gives 0 and ends the loop.
    while (file->read(buf, sizeof buf) || file->gcount() > 0) {
      data.insert(data.end(), buf, buf + file->gcount());
    }
  } catch (const std::ios_base::failure& e) {
    error::throw_os_error(platform::read_errno(e), path);
  }
  return data;
}

std::int64_t image_file_size(const std::filesystem::path& path) {
  return static_cast<std::int64_t>(platform::regular_file_size(path));
}

std::int64_t ram_image_size(const std::filesystem::path& path) {
  const struct stat st = platform::status_of(path);
  if (!S_ISREG(st.st_mode)) {
    throw error::ValueError(fmt::format("RAM image {} is not a regular file", error::quote_literal(path.string())));
  }
  return static_cast<std::int64_t>(st.st_size);
}

void check_ram_image(const std::filesystem::path& path) {
  if (ram_image_size(path) == 0) {
    throw error::ValueError(fmt::format("RAM image {} is empty", error::quote_literal(path.string())));
  }
}

Bytes sha256_digest(ByteView data) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw error::RuntimeError("SHA-256 digest failed");
  }
  // The buffer was sized for the longest digest OpenSSL knows; cut it to the 32 bytes written.
  digest.resize(length);
  return digest;
}

}  // namespace morvik::operation
