/*
 * Gives tests a scratch directory, a temporary working directory and small file helpers that undo
 * their changes on destruction where they hold any. FifoReader drains a FIFO on its own thread
 * through read_fifo, and the text may be looked at only after that thread is joined.
 */
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morvik::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "morvik_test_XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  // lstat looks at a symbolic link itself, not its target; 0 means failure.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string read_fifo(const std::filesystem::path& fifo, std::size_t limit) {
  std::string got;
  // Non-blocking open: it does not wait for a writer, and a closed end shows as POLLHUP only
  // once a writer has come and gone.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < limit && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll returns to the loop test, so the deadline is checked about
    // every 100 ms.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got.size()));
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 && (p.revents & POLLHUP)) {
      break;
    }
  }
  ::close(fd);
  return got;
}

FifoReader::FifoReader(std::filesystem::path path, std::size_t limit) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed: " + path_.string());
  // The thread writes received_, so received() joins it before handing out the reference.
  reader_ = std::thread([this, limit] { received_ = read_fifo(path_, limit); });
}

FifoReader::~FifoReader() {
  if (reader_.joinable()) reader_.join();
}

const std::string& FifoReader::received() {
  if (reader_.joinable()) reader_.join();
  return received_;
}

}  // namespace morvik::testing
