/*
 * Streams a log through zstd or libarchive into a replacement file, a buffer at a time. Both entry
 * points begin with open_source, which gives nothing for a missing or empty log, so they return
 * false before any output is opened. After that, a library error is thrown as OsError and skips
 * commit(), the last step, which alone puts the result under the target name.
 */
#include "logger/handler/log_compressor.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "error/plain_errors.h"
#include "platform/file_descriptor.h"

namespace morvik::logger::handler {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t CHUNK = 64 * 1024;

// The source log, read never through a link; nothing when it is missing or empty.
struct Source {
  platform::FileDescriptor fd;
  struct stat status;
  fs::path shown;

  std::size_t read(char* buffer, std::size_t size) { return platform::read_some(fd.get(), buffer, size, shown); }
};

std::optional<Source> open_source(const LogFolder& folder, std::string_view name) {
  // Tested before opening, so a missing log is an ordinary "nothing to do" and not an open error.
  if (!folder->has_entry(name)) return std::nullopt;
  Source source{folder->open_to_read(name), {}, folder->path() / name};
  source.status = platform::file_status(source.fd.get(), source.shown);
  // The size comes from the open descriptor, so it belongs to the very file that is read later.
  if (source.status.st_size == 0) return std::nullopt;
  return source;
}

}  // namespace

bool compress_file_zstd(const LogFolder& folder, std::string_view source_name, std::string_view target) {
  std::optional<Source> in = open_source(folder, source_name);
  if (!in) return false;
  platform::ReplacingFile out(folder, std::string(target));
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) throw error::OsError("zstd: cannot create a compression context");
  if (const std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, LOG_COMPRESSION_LEVEL);
      ZSTD_isError(r)) {
    throw error::OsError(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
  }
  std::vector<char> in_buf(std::max(CHUNK, ZSTD_CStreamInSize()));
  std::vector<char> out_buf(ZSTD_CStreamOutSize());
  for (;;) {
    const std::size_t n = in->read(in_buf.data(), in_buf.size());
    // A read of 0 bytes means end of file; that empty round is still passed to zstd, to end the
    // frame.
    const bool last = n == 0;
    ZSTD_inBuffer input{in_buf.data(), n, 0};
    for (;;) {
      ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
      const std::size_t left =
          ZSTD_compressStream2(cctx.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) throw error::OsError(fmt::format("zstd: {}", ZSTD_getErrorName(left)));
      out.write(std::string_view(out_buf.data(), output.pos));
      // One input buffer may fill several output buffers. Before the end, the loop stops once the
      // input is consumed, and zstd may keep data back; at the end, it runs until zstd reports 0
      // bytes left to flush, or the frame would be cut short.
      if (last ? left == 0 : input.pos == input.size) break;
    }
    if (last) break;
  }
  out.commit();
  return true;
}

bool compress_file_7z(const LogFolder& folder, std::string_view source_name, std::string_view target,
                      std::string_view entry_name) {
  std::optional<Source> in = open_source(folder, source_name);
  if (!in) return false;
  const struct stat& st = in->status;
  platform::ReplacingFile out(folder, std::string(target));
  // Declared after `out`, so an exception frees the writer while the descriptor it writes to still
  // exists.
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  if (!a) throw error::OsError("7z: cannot create an archive writer");
  const auto check = [&](int r) {
    // Stricter than libarchive's own scale: ARCHIVE_WARN also ends the compression.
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
  // The mask drops the file type bits: mode 0100640 gives 0640.
  archive_entry_set_perm(entry.get(), st.st_mode & 07777);
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  check(archive_write_header(a.get(), entry.get()));

  std::vector<char> buf(CHUNK);
  std::int64_t total = 0;
  for (;;) {
    const std::size_t n = in->read(buf.data(), buf.size());
    if (n == 0) break;
    const la_ssize_t w = archive_write_data(a.get(), buf.data(), n);
    // A short count is a failure too; ARCHIVE_FATAL makes check() throw even where libarchive set
    // no message.
    if (w < 0 || static_cast<std::size_t>(w) != n) check(ARCHIVE_FATAL);
    total += static_cast<std::int64_t>(n);
  }
  // The header has already declared st_size. A log cut from 100000 to 70000 bytes meanwhile gives
  // a total of 70000 and stops here, before commit().
  if (total != st.st_size) throw error::OsError("7z: the log changed while it was compressed");
  // Closing writes out what the writer still holds, so its result must be checked before the
  // target is replaced.
  check(archive_write_close(a.get()));
  a.reset();
  out.commit();
  return true;
}

}  // namespace morvik::logger::handler
