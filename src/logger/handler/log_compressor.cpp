#include "logger/handler/log_compressor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "error/plain_errors.h"

namespace morvik::logger::handler {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(std::string_view what, const fs::path& path) {
  const int err = errno;
  throw error::OsError(fmt::format("[Errno {}] {}: {}: '{}'", err, std::strerror(err), what, path.string()));
}

class InputFile {
 public:
  explicit InputFile(const fs::path& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw_errno("open", path);
  }
  ~InputFile() { ::close(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Up to n bytes; 0 at the end of the file.
  std::size_t read(char* buf, std::size_t n) {
    for (;;) {
      const ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) throw_errno("read", path_);
    }
  }
  struct stat stat() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw_errno("stat", path_);
    return st;
  }

 private:
  fs::path path_;
  int fd_;
};

// A new file beside the target that becomes the target on commit() and is removed otherwise.
class TempOutput {
 public:
  explicit TempOutput(const fs::path& target) : target_(target) {
    static std::atomic<unsigned> counter{0};
    path_ = target;
    path_ += fmt::format(".tmp{}_{}", ::getpid(), counter.fetch_add(1));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_errno("create", path_);
  }
  ~TempOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  int fd() const { return fd_; }

  void write_all(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_errno("write", path_);
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  // Closes the file and renames it over the target (a file of that name is replaced).
  void commit() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno("close", path_);
    if (::rename(path_.c_str(), target_.c_str()) != 0) throw_errno("rename", target_);
    committed_ = true;
  }

 private:
  fs::path target_;
  fs::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

constexpr std::size_t CHUNK = 64 * 1024;

}  // namespace

void compress_file_zstd(const fs::path& source, const fs::path& target) {
  InputFile in(source);
  TempOutput out(target);
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) throw error::OsError("zstd: cannot create a compression context");
  if (const std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, LOG_COMPRESSION_LEVEL);
      ZSTD_isError(r)) {
    throw error::OsError(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
  }
  std::vector<char> in_buf(std::max(CHUNK, ZSTD_CStreamInSize()));
  std::vector<char> out_buf(ZSTD_CStreamOutSize());
  for (;;) {
    const std::size_t n = in.read(in_buf.data(), in_buf.size());
    const bool last = n == 0;
    ZSTD_inBuffer input{in_buf.data(), n, 0};
    for (;;) {
      ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
      const std::size_t left =
          ZSTD_compressStream2(cctx.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) throw error::OsError(fmt::format("zstd: {}", ZSTD_getErrorName(left)));
      out.write_all(out_buf.data(), output.pos);
      if (last ? left == 0 : input.pos == input.size) break;
    }
    if (last) break;
  }
  out.commit();
}

void compress_file_7z(const fs::path& source, const fs::path& target, std::string_view entry_name) {
  InputFile in(source);
  const struct stat st = in.stat();
  TempOutput out(target);

  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  if (!a) throw error::OsError("7z: cannot create an archive writer");
  const auto check = [&](int r) {
    if (r != ARCHIVE_OK) {
      const char* msg = archive_error_string(a.get());
      throw error::OsError(fmt::format("7z: {}", msg ? msg : "archive error"));
    }
  };
  check(archive_write_set_format_7zip(a.get()));
  check(archive_write_set_format_option(a.get(), "7zip", "compression", "lzma2"));
  check(archive_write_set_format_option(a.get(), "7zip", "compression-level",
                                        std::to_string(LOG_COMPRESSION_LEVEL).c_str()));
  check(archive_write_set_bytes_in_last_block(a.get(), 1));
  check(archive_write_open_fd(a.get(), out.fd()));

  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            &archive_entry_free);
  if (!entry) throw error::OsError("7z: cannot create an entry");
  const std::string name(entry_name);
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), st.st_mode & 07777);
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  check(archive_write_header(a.get(), entry.get()));

  std::vector<char> buf(CHUNK);
  std::int64_t total = 0;
  for (;;) {
    const std::size_t n = in.read(buf.data(), buf.size());
    if (n == 0) break;
    const la_ssize_t w = archive_write_data(a.get(), buf.data(), n);
    if (w < 0 || static_cast<std::size_t>(w) != n) check(ARCHIVE_FATAL);
    total += static_cast<std::int64_t>(n);
  }
  if (total != st.st_size) throw error::OsError("7z: the log changed while it was compressed");
  check(archive_write_close(a.get()));
  a.reset();
  out.commit();
}

}  // namespace morvik::logger::handler
