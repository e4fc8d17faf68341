// Reads compressed logs back with the real command-line tools (zstd, 7zz), so that our writers
// are checked against an independent reader.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace morvik::testing {

// `zstd -dc`: the decompressed bytes. Throws when the tool fails.
std::string zstd_decompress(const std::filesystem::path& file);

struct SevenZipEntry {
  std::string path;
  std::string method;  // e.g. "LZMA2:20"
};
// `7zz l -slt`: the entries of the archive. Throws when the tool fails.
std::vector<SevenZipEntry> seven_zip_list(const std::filesystem::path& file);
// `7zz x -so`: the content of the archive's entries, concatenated. Throws when the tool fails.
std::string seven_zip_extract(const std::filesystem::path& file);

}  // namespace morvik::testing
