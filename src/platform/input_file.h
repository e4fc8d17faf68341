// A file opened for reading as an input stream, on a descriptor opened close-on-exec: a
// std::ifstream's descriptor would be inherited by any child started while it is open (the
// OpenOCD runner starts one at any point of a run).
//
//   platform::InputFile in(path);
//   if (!in) error::throw_os_error(in.open_error(), path);
//   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
//
// A failed read sets badbit; with exceptions(badbit) it throws std::ios_base::failure carrying
// the read's errno in its code, and so does a read through istreambuf_iterator (no stream sits in
// between). read_errno() takes it back out for an OsError.
#pragma once

#include <cstddef>
#include <filesystem>
#include <ios>
#include <optional>
#include <string>
#include <istream>
#include <streambuf>

#include "platform/file_descriptor.h"

namespace morvik::platform {

// The errno behind a failed read: the one the file reported, else EIO.
int read_errno(const std::ios_base::failure& e);

class InputFile : public std::istream {
 public:
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const { return buf_.fd.get() >= 0; }
  // The errno of a failed open (errno itself is also left so), 0 when it opened.
  int open_error() const { return open_error_; }

 private:
  struct Buffer : std::streambuf {
    FileDescriptor fd;
    char data[65536];
    int_type underflow() override;
  };
  Buffer buf_;
  int open_error_ = 0;
};

// Opens `path` for reading; a folder is refused (EISDIR) although open() would take it. Throws
// OsError (KeyboardInterrupt for a Ctrl+C while a FIFO waits for its writer).
FileDescriptor open_for_reading(const std::filesystem::path& path);

// The whole content of the file at `path`, read in chunks of 1 MiB with a Ctrl+C check between
// them; nothing when it holds more than `limit` bytes (a device or FIFO that never ends
// included). The read that passes the limit may take up to one chunk more than it, none of which
// is kept. Throws OsError.
std::optional<std::string> read_whole_file_within(const std::filesystem::path& path, std::size_t limit);

}  // namespace morvik::platform
