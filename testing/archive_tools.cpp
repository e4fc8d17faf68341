/*
 * Builds shell command lines for zstd, 7zz and a Python script, runs them, and turns what they
 * print into strings, entries or lines. They all go through one helper that throws on a non-zero
 * exit code, so the parsing code sees only the output of a run that succeeded. Paths and names are
 * quoted before they join a command.
 */
#include "testing/archive_tools.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <sstream>
#include <stdexcept>

#include "lib/bytes_utils.h"
#include "testing/run_command.h"

namespace morvik::testing {
namespace {
std::string checked(const std::string& command) {
  CommandResult r = run_command(command);
  if (r.exit_code != 0) throw std::runtime_error("command failed: " + command);
  // The output is a member of a local, so without the move the return would copy it.
  return std::move(r.output);
}
}  // namespace

std::string zstd_decompress(const std::filesystem::path& file) {
  return checked("zstd -dc -q " + shell_quote(file.string()) + " 2>/dev/null");
}

std::vector<SevenZipEntry> seven_zip_list(const std::filesystem::path& file) {
  const std::string out = checked("7zz l -slt " + shell_quote(file.string()) + " 2>/dev/null");
  std::vector<SevenZipEntry> entries;
  std::istringstream in(out);
  bool in_entries = false;
  for (std::string line; std::getline(in, line);) {
    // 7zz prints the archive's own properties first, with a "Path = " line of their own; skipping
    // up to this separator keeps the archive from being listed as an entry.
    if (line.starts_with("----------")) {
      in_entries = true;
      continue;
    }
    if (!in_entries) continue;
    if (line.starts_with("Path = ")) entries.push_back({line.substr(7), {}});
    // A method belongs to the entry whose path came last: "Method = LZMA2:20" stores "LZMA2:20"
    // there.
    if (line.starts_with("Method = ") && !entries.empty()) entries.back().method = line.substr(9);
  }
  return entries;
}

std::string seven_zip_extract(const std::filesystem::path& file) {
  return checked("7zz x -so " + shell_quote(file.string()) + " 2>/dev/null");
}

namespace {
// Debian's interpreter: python3-protobuf is installed for it (scripts/setup).
std::string qvr_fixtures_command() {
  return "/usr/bin/python3 " + shell_quote(MORVIK_SOURCE_DIR "/src/archive/testdata/qvr_fixtures.py");
}
}  // namespace

void make_qvr_fixture(const std::string& name, const std::filesystem::path& out, const std::string& family) {
  checked(qvr_fixtures_command() + " make " + shell_quote(name) + " " + shell_quote(out.string()) + " --family " +
          shell_quote(family));
}

std::vector<std::string> qvr_dump(const std::filesystem::path& file) {
  const std::string out = checked(qvr_fixtures_command() + " dump " + shell_quote(file.string()));
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string qvr_dump_long_bytes(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // Only the first 8 of the 32 digest bytes are shown.
  return fmt::format("<{} bytes sha256 {}>", data.size(), lib::bytes_to_plain_hex(ByteView(digest, 8)));
}

}  // namespace morvik::testing
