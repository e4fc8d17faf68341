#include "testing/archive_tools.h"

#include <sstream>
#include <stdexcept>

#include "testing/run_command.h"

namespace morvik::testing {
namespace {
std::string checked(const std::string& command) {
  CommandResult r = run_command(command);
  if (r.exit_code != 0) throw std::runtime_error("command failed: " + command);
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
    if (line.starts_with("----------")) {
      in_entries = true;
      continue;
    }
    if (!in_entries) continue;
    if (line.starts_with("Path = ")) entries.push_back({line.substr(7), {}});
    if (line.starts_with("Method = ") && !entries.empty()) entries.back().method = line.substr(9);
  }
  return entries;
}

std::string seven_zip_extract(const std::filesystem::path& file) {
  return checked("7zz x -so " + shell_quote(file.string()) + " 2>/dev/null");
}

}  // namespace morvik::testing
