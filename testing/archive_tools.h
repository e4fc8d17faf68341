// Reads what our writers produce with independent readers: compressed logs with the real
// command-line tools (zstd, 7zz), archive files (.qvr) with Debian's python3-protobuf and a schema
// restated in src/archive/testdata/qvr_fixtures.py, which also makes the archive fixtures.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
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

// Writes the archive fixture `name` (see qvr_fixtures.py) to `out`, with the platform family
// `family` where the fixture has one. Throws when the script fails.
void make_qvr_fixture(const std::string& name, const std::filesystem::path& out, const std::string& family = "qvr34");
// The archive at `file` as read by the independent reader: "meta: ..." and one "script[i]: ..."
// line per command, each message in protobuf text format on one line. Throws when it cannot be
// read.
std::vector<std::string> qvr_dump(const std::filesystem::path& file);
// How qvr_dump shows a byte field longer than 64 bytes (shorter ones appear in text format).
std::string qvr_dump_long_bytes(std::string_view data);

}  // namespace morvik::testing
