#include "logger/handler/async_file_handler.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "error/os_error.h"
#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "lib/text_utils.h"
#include "platform/folder_copy.h"

namespace morvik::logger::handler {
namespace {

namespace fs = std::filesystem;

using lib::print_line;

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

fs::path with_suffix(fs::path p, std::string_view suffix) {
  p += std::string(suffix);
  return p;
}

bool has_compressed_copy(const fs::path& p) {
  return path_exists(with_suffix(p, ".zst")) || path_exists(with_suffix(p, ".7z"));
}

// "retry_2.log" -> "retry_2_<n>.log" in the same folder.
fs::path numbered(const fs::path& p, int n) {
  return p.parent_path() / fmt::format("{}_{}{}", p.stem().string(), n, p.extension().string());
}

constexpr int MAX_FRESH_NAMES = 1000;

// A plain file that would be created anew next to a compressed copy of an earlier file of the
// same name would later be compressed over that copy; such a target is replaced by the first
// numbered name that is free.
fs::path avoid_compressed_copy(const fs::path& target) {
  if (path_exists(target) || !has_compressed_copy(target)) return target;
  for (int n = 1; n <= MAX_FRESH_NAMES; ++n) {
    const fs::path candidate = numbered(target, n);
    if (!path_exists(candidate) && !has_compressed_copy(candidate)) return candidate;
  }
  return target;
}

// Creates the file; fails when anything of that name exists.
std::FILE* create_exclusive(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

// rename() that fails instead of replacing an existing target.
void rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a hard link cannot replace anything either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return;
    }
    err = errno;
  }
  throw error::OsError(fmt::format("[Errno {}] {}: '{}' -> '{}'", err, std::strerror(err), from.string(),
                                   to.string()));
}

}  // namespace

void AsyncFileHandler::set_compressor_type(LogCompressorType compressor_type) {
  compressor_type_.store(compressor_type);
}

void AsyncFileHandler::set_del_log_after_compress(bool del_log_after_compress) {
  is_del_log_after_compress_.store(del_log_after_compress);
}

AsyncFileHandler::AsyncFileHandler(const std::string& filename, std::string mode_, std::string encoding_,
                                   bool delay_)
    : FileHandler(filename, std::move(mode_), std::move(encoding_), /*delay=*/true) {
  delay = delay_;
  if (!delay) {
    platform::make_folders(fs::path(baseFilename).parent_path());
    stream_ = FileHandler::open_stream();
  }
  thread_ = std::thread([this] { consume_log(); });
}

AsyncFileHandler::~AsyncFileHandler() {
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::FILE* AsyncFileHandler::open_stream() {
  if (delay) platform::make_folders(fs::path(baseFilename).parent_path());
  return FileHandler::open_stream();
}

void AsyncFileHandler::consume_log() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_cv_.wait(lock, [this] { return !queue_.empty() || stop_; });
    if (queue_.empty()) break;  // stopped, and everything queued is written
    logging::LogRecord record = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    {
      std::lock_guard emit(emit_lock_);
      write_record(record);
    }
    lock.lock();
    ++written_;
    done_cv_.notify_all();
  }
  writer_ended_ = true;
  done_cv_.notify_all();
}

void AsyncFileHandler::write_record(const logging::LogRecord& record) {
  // A failed open or write costs this record only: it is reported and the writer goes on; the
  // next record tries to open the file again.
  try {
    std::lock_guard lock(stream_mutex_);
    if (!stream_) stream_ = open_stream();
    write_line(record);
  } catch (...) {
    handle_error(record, std::current_exception());
  }
}

void AsyncFileHandler::wait_queue_writing() {
  std::unique_lock lock(queue_mutex_);
  const std::uint64_t target = enqueued_;
  while (written_ < target && !writer_ended_) {
    done_cv_.wait_for(lock, lib::INTERRUPT_SLICE);
    if (written_ < target && !writer_ended_) {
      lock.unlock();
      lib::check_interrupt();
      lock.lock();
    }
  }
}

void AsyncFileHandler::emit(const logging::LogRecord& record) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(record);
    ++enqueued_;
  }
  queue_cv_.notify_one();
}

void AsyncFileHandler::flush() {
  std::lock_guard lock(stream_mutex_);
  if (stream_ && std::fflush(stream_) != 0) {
    std::clearerr(stream_);
    throw error::OsError(fmt::format("flush of log file failed: '{}'", baseFilename));
  }
}

void AsyncFileHandler::close() {
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  {
    std::unique_lock lock(queue_mutex_);
    while (!writer_ended_) {
      done_cv_.wait_for(lock, lib::INTERRUPT_SLICE);
      if (!writer_ended_) {
        lock.unlock();
        lib::check_interrupt();
        lock.lock();
      }
    }
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(stream_mutex_);
    closed_ = true;
    close_stream();  // a failure reaches the caller and skips the compression
  }
  compress_log();
}

void AsyncFileHandler::compress_log() {
  bool failed = false;
  switch (compressor_type()) {
    case LogCompressorType::ZSTD: failed = compress_log_zstd(); break;
    case LogCompressorType::SEVEN_ZIP: failed = compress_log_7z(); break;
    default: return;
  }
  if (failed || !is_del_log_after_compress()) return;
  std::error_code ec;
  fs::remove(baseFilename, ec);
  if (ec) print_line("Delete log after compress failed: " + baseFilename);
}

namespace {
// Whether there is anything to compress: false for a missing or empty file. Throws when the
// file cannot be looked at.
bool has_content(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) throw fs::filesystem_error("status", p, ec);
  return fs::file_size(p) > 0;
}
}  // namespace

bool AsyncFileHandler::compress_log_zstd() {
  try {
    const fs::path source = baseFilename;
    if (!has_content(source)) return false;
    compress_file_zstd(source, with_suffix(source, ".zst"));
    return false;
  } catch (const std::exception&) {
    print_line("Compress log to zstd failed");
    return true;
  }
}

bool AsyncFileHandler::compress_log_7z() {
  try {
    const fs::path source = baseFilename;
    if (!has_content(source)) return false;
    compress_file_7z(source, with_suffix(source, ".7z"), source.filename().string());
    return false;
  } catch (const std::exception&) {
    print_line("Compress log to 7z failed");
    return true;
  }
}

void AsyncFileHandler::set_stream(std::FILE* stream) {
  std::lock_guard lock(stream_mutex_);
  stream_ = stream;
}

bool AsyncFileHandler::close_current_stream() {
  std::lock_guard lock(stream_mutex_);
  if (!stream_) return false;
  close_stream();  // the stream is gone even when this throws
  return true;
}

void AsyncFileHandler::recover_after_failure(const std::string& old_filename, const fs::path& target,
                                             bool had_file, bool old_file_intact) {
  if (!had_file) {
    // Nothing was closed: the handler stays as it was, opening its file at the next record.
    baseFilename = old_filename;
    return;
  }
  if (old_file_intact) {
    baseFilename = old_filename;
    try {
      set_stream(FileHandler::open_stream());
      return;
    } catch (const std::exception&) {
    }
  }
  // A fresh file beside the previous one, named after the intended target; never a name that
  // exists or whose compressed copy exists.
  const fs::path folder = fs::path(old_filename).parent_path();
  const fs::path base = folder / target.filename();
  for (int n = 0; n <= MAX_FRESH_NAMES; ++n) {
    const fs::path candidate = n == 0 ? base : numbered(base, n);
    if (path_exists(candidate) || has_compressed_copy(candidate)) continue;
    if (std::FILE* f = create_exclusive(candidate)) {
      baseFilename = candidate.string();
      set_stream(f);
      return;
    }
    if (errno != EEXIST) break;
  }
  // Nowhere to write for now: the writer tries the intended file again at each record.
  baseFilename = target.string();
}

void AsyncFileHandler::switch_folder(const fs::path& new_folder) {
  platform::make_folders(new_folder);
  switch_file(new_folder / fs::path(baseFilename).filename());
}

void AsyncFileHandler::switch_file(const fs::path& new_filename) {
  wait_queue_writing();
  std::lock_guard emit(emit_lock_);
  const std::string old_filename = baseFilename;
  fs::path target = resolve_filename(new_filename);
  // When the close itself fails, had_file stays false: the old file is then neither compressed
  // nor replaced, and the handler goes back to it.
  bool had_file = false;
  try {
    had_file = close_current_stream();
    if (had_file) compress_log();
    // Checked after the compression: switching onto the file just finished must not start a
    // plain file that would later be compressed over its finished copy.
    target = avoid_compressed_copy(target);
    baseFilename = target.string();
    set_stream(open_stream());
  } catch (...) {
    recover_after_failure(old_filename, target, had_file, /*old_file_intact=*/false);
    throw;
  }
}

void AsyncFileHandler::move_file(const fs::path& new_filename) {
  std::lock_guard emit(emit_lock_);
  flush();
  const fs::path target = avoid_compressed_copy(resolve_filename(new_filename));
  platform::make_folders(target.parent_path());
  const std::string old_filename = baseFilename;
  bool had_file = false;
  bool renamed = false;
  try {
    had_file = close_current_stream();
    if (had_file) {
      rename_no_replace(old_filename, target);
      renamed = true;
    }
    baseFilename = target.string();
    set_stream(open_stream());
  } catch (...) {
    recover_after_failure(old_filename, target, had_file, /*old_file_intact=*/!renamed);
    throw;
  }
}

fs::path AsyncFileHandler::get_log_folder() const { return fs::path(baseFilename).parent_path(); }

void AsyncFileHandler::copy_file(const fs::path& target_filename) {
  std::lock_guard emit(emit_lock_);
  flush();
  const fs::path target = resolve_filename(target_filename);
  if (close_current_stream()) {
    try {
      platform::make_folders(target.parent_path());
      std::error_code ec;
      fs::copy_file(baseFilename, target, fs::copy_options::overwrite_existing, ec);
      if (ec) throw error::OsError(fmt::format("[Errno {}] {}: '{}'", ec.value(), ec.message(), target.string()));
      print_line("Copy log to " + target.string());
    } catch (...) {
      // The handler's own file is still there: keep writing it.
      try {
        set_stream(open_stream());
      } catch (const std::exception&) {
      }
      throw;
    }
  }
  set_stream(open_stream());
}

std::string AsyncFileHandler::resolve_filename(const fs::path& filename) {
  return fs::absolute(filename).lexically_normal().string();
}

}  // namespace morvik::logger::handler
