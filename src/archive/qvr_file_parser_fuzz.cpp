// Arbitrary bytes as an archive file. The reader either refuses them with DecodeError or builds
// a parser whose description, queries and export agree with its script, whose export stays in
// its folder, and whose saved form reads back to the same description.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/qvr_file_parser.h"

namespace {

namespace fs = std::filesystem;
using morvik::archive::Archive;
using morvik::archive::QvrFileParser;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// The input lives in a memory file; exports and saves go to a folder on tmpfs where there is one.
class Workspace {
 public:
  Workspace() {
    fd_ = ::memfd_create("qvr_fuzz_input", MFD_CLOEXEC);
    require(fd_ >= 0, "memfd_create");
    input_ = "/proc/self/fd/" + std::to_string(fd_);
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "qvr_fuzz_XXXXXX").string();
    require(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir_ = tmpl;
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::close(fd_);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& input(const std::uint8_t* data, std::size_t size) const {
    require(::ftruncate(fd_, 0) == 0, "ftruncate");
    require(size == 0 || ::pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size), "pwrite");
    return input_;
  }
  fs::path out() const { return dir_ / "out"; }
  fs::path saved() const { return dir_ / "saved.qvr"; }
  fs::path dir() const { return dir_; }

 private:
  int fd_ = -1;
  std::string input_;
  fs::path dir_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Workspace workspace;
  const std::string& path = workspace.input(data, size);
  std::optional<QvrFileParser> parser;
  try {
    parser.emplace(path);
  } catch (const morvik::archive::DecodeError&) {
    return 0;
  }

  // The description: twelve fixed lines, then per command a header, its kind's lines and a blank.
  const std::vector<std::string> lines = parser->get_all_info();
  require(lines.size() >= 12 && lines[11] == "=== Script Commands ===", "description head");
  std::size_t headers = 0;
  std::size_t payloads = 0;
  std::size_t flash = 0, rram = 0, erase_flash = 0, erase_rram = 0;
  for (const Archive::Command& command : parser->archive().script()) {
    const auto kind = morvik::archive::command_kind(command);
    if (!kind) continue;
    flash += *kind == "loadFlash" || *kind == "loadFlashNvds";
    rram += *kind == "loadRram";
    erase_flash += *kind == "eraseFlash";
    erase_rram += *kind == "eraseRram";
    if (const auto extracted = morvik::archive::extract_payload(command)) payloads += !extracted->payload.empty();
  }
  for (const std::string& line : lines) headers += line.rfind("Command ", 0) == 0;
  require(headers == static_cast<std::size_t>(parser->archive().script_size()), "one header per command");
  require(lines.size() == 12 || lines.back().empty(), "description ends in a blank line");

  require(parser->get_flash_commands().size() == flash, "flash query");
  require(parser->get_rram_commands().size() == rram, "rram query");
  require(parser->get_erase_flash_commands().size() == erase_flash, "flash erase query");
  require(parser->get_erase_rram_commands().size() == erase_rram, "rram erase query");

  // Export: one regular file per non-empty payload, all directly in the folder.
  parser->export_binaries(workspace.out());
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(workspace.out())) {
    require(entry.is_regular_file() && entry.path().parent_path() == workspace.out(), "export stays in its folder");
    ++files;
  }
  require(files == payloads, "one file per payload");
  fs::remove_all(workspace.out());
  for (const auto& entry : fs::directory_iterator(workspace.dir())) {
    require(entry.path().filename() == "saved.qvr", "nothing written beside the export folder");
  }

  // What is saved reads back to the same description.
  parser->save(workspace.saved());
  require(QvrFileParser(workspace.saved()).get_all_info() == lines, "saved archive reads back the same");
  return 0;
}
