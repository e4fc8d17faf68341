// A new file under a name that nothing else holds, for files a run keeps only while it lasts (the
// OpenOCD runner's output copy and its flag file): the name's start, six random characters and
// its end, created by this call alone and close-on-exec.
//
//   platform::UniqueFile out = platform::create_unique_file("logs/openocd", "openocd_", ".log");
//   std::FILE* stream = platform::append_stream(std::move(out.fd), out.path);
//   ...
//   platform::remove_file_quietly(out.path);      // platform/file_removal.h
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/file_descriptor.h"

namespace morvik::platform {

struct UniqueFile {
  FileDescriptor fd;  // open for writing
  std::filesystem::path path;  // `folder` / the name it got
};

// Creates `folder`/<start>XXXXXX<end>, the X's replaced until the name is new. Throws OsError
// naming the last name it tried ("[Errno 2] No such file or directory: 'gone/ocd_7AWQV5.flag'").
UniqueFile create_unique_file(const std::filesystem::path& folder, std::string_view start, std::string_view end);

}  // namespace morvik::platform
