#include "logger/handler/async_file_handler.h"

#include <utility>

#include <fmt/format.h>

#include "error/os_error.h"
#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "lib/text_utils.h"
#include "platform/exclusive_folder.h"
#include "platform/folder_copy.h"
#include "platform/make_folders.h"

namespace morvik::logger::handler {
namespace {

namespace fs = std::filesystem;

using lib::print_line;

// A plain file made anew next to a compressed copy of an earlier file of the same name would
// later be compressed over that copy: such a name counts as taken.
bool has_compressed_copy(const platform::ExclusiveFolder& folder, const std::string& name) {
  return folder.has_entry(name + ".zst") || folder.has_entry(name + ".7z");
}

platform::NewFile create_log_file(const platform::ExclusiveFolder& folder, const std::string& name) {
  return folder.create_file(name, [&folder](const std::string& n) { return has_compressed_copy(folder, n); });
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
  if (!delay) stream_ = open_stream();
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

LogFolder AsyncFileHandler::current_folder() {
  const fs::path parent = fs::path(baseFilename).parent_path();
  if (!folder_ || folder_->path() != parent) folder_ = platform::ExclusiveFolder::open(parent);
  return folder_;
}

std::FILE* AsyncFileHandler::open_stream() {
  const LogFolder folder = current_folder();
  const std::string name = fs::path(baseFilename).filename().string();
  if (file_created_) return platform::append_stream(folder->reopen_to_append(name), baseFilename);
  platform::NewFile file = create_log_file(*folder, name);
  baseFilename = (folder->path() / file.name).string();
  file_created_ = true;
  return platform::append_stream(std::move(file.fd), baseFilename);
}

void AsyncFileHandler::go_to(Place place) {
  baseFilename = std::move(place.filename);
  folder_ = std::move(place.folder);
  file_created_ = place.created;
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
    throw error::OsError(fmt::format("flush of log file failed: {}", error::quote_literal(baseFilename)));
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
  const LogFolder folder = folder_;  // set by the compression
  const int err = folder->remove_file(fs::path(baseFilename).filename().string());
  if (err != 0 && err != ENOENT) print_line("Delete log after compress failed: " + lib::escape_controls(baseFilename));
}

bool AsyncFileHandler::compress_log_zstd() {
  try {
    const LogFolder folder = current_folder();
    const std::string name = fs::path(baseFilename).filename().string();
    compress_file_zstd(folder, name, name + ".zst");
    return false;
  } catch (const std::exception&) {
    print_line("Compress log to zstd failed");
    return true;
  }
}

bool AsyncFileHandler::compress_log_7z() {
  try {
    const LogFolder folder = current_folder();
    const std::string name = fs::path(baseFilename).filename().string();
    compress_file_7z(folder, name, name + ".7z", name);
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

void AsyncFileHandler::recover_after_failure(const Place& old, const fs::path& target, bool had_file,
                                             bool old_file_intact) {
  if (!had_file) {
    // Nothing was closed: the handler stays as it was, opening its file at the next record.
    go_to(old);
    return;
  }
  if (old_file_intact) {
    go_to(old);
    try {
      set_stream(open_stream());
      return;
    } catch (const std::exception&) {
    }
  }
  // A fresh file beside the previous one, named after the intended target; never a name that
  // exists or whose compressed copy exists.
  if (old.folder) {
    try {
      platform::NewFile file = create_log_file(*old.folder, target.filename().string());
      const std::string filename = (old.folder->path() / file.name).string();
      go_to({filename, old.folder, true});
      set_stream(platform::append_stream(std::move(file.fd), filename));
      return;
    } catch (const std::exception&) {
    }
  }
  // Nowhere to write for now: the writer tries the intended file again at each record.
  go_to({target.string(), nullptr, false});
}

void AsyncFileHandler::switch_folder(const fs::path& new_folder) {
  switch_folder(platform::ExclusiveFolder::open(new_folder));
}

void AsyncFileHandler::switch_folder(const LogFolder& new_folder) {
  switch_file(new_folder, fs::path(get_log_file()).filename().string());
}

void AsyncFileHandler::switch_file(const fs::path& new_filename) {
  const fs::path target = resolve_filename(new_filename);
  LogFolder folder = log_folder();
  // A retry log beside the current one stays in the folder the handler holds open; another
  // folder is opened once the current file is finished.
  if (folder && folder->path() != target.parent_path()) folder = nullptr;
  switch_to(folder, target);
}

void AsyncFileHandler::switch_file(const LogFolder& folder, const std::string& name) {
  switch_to(folder, folder->path() / name);
}

void AsyncFileHandler::switch_to(const LogFolder& folder, const fs::path& target) {
  wait_queue_writing();
  std::lock_guard emit(emit_lock_);
  const Place old = place();
  // When the close itself fails, had_file stays false: the old file is then neither compressed
  // nor replaced, and the handler goes back to it.
  bool had_file = false;
  try {
    had_file = close_current_stream();
    if (had_file) compress_log();
    // The new file is created after the compression: switching onto the file just finished must
    // not start a plain file that would later be compressed over its finished copy.
    go_to({target.string(), folder ? folder : platform::ExclusiveFolder::open(target.parent_path()), false});
    set_stream(open_stream());
  } catch (...) {
    recover_after_failure(old, target, had_file, /*old_file_intact=*/false);
    throw;
  }
}

void AsyncFileHandler::move_file(const fs::path& new_filename) {
  const fs::path target = resolve_filename(new_filename);
  move_file(platform::ExclusiveFolder::open(target.parent_path()), target.filename().string());
}

void AsyncFileHandler::move_file(const LogFolder& folder, const std::string& name) {
  std::lock_guard emit(emit_lock_);
  flush();
  const Place old = place();
  const fs::path target = folder->path() / name;
  bool had_file = false;
  bool renamed = false;
  try {
    had_file = close_current_stream();
    std::string got = name;
    if (had_file) {
      got = current_folder()->move_file(fs::path(old.filename).filename().string(), *folder, name,
                                        [&folder](const std::string& n) { return has_compressed_copy(*folder, n); });
      renamed = true;
    }
    go_to({(folder->path() / got).string(), folder, renamed});
    set_stream(open_stream());
  } catch (...) {
    recover_after_failure(old, target, had_file, /*old_file_intact=*/!renamed);
    throw;
  }
}

fs::path AsyncFileHandler::get_log_folder() const { return fs::path(get_log_file()).parent_path(); }

std::string AsyncFileHandler::get_log_file() const {
  std::lock_guard emit(emit_lock_);
  return baseFilename;
}

LogFolder AsyncFileHandler::log_folder() const {
  std::lock_guard emit(emit_lock_);
  return folder_ && folder_->path() == fs::path(baseFilename).parent_path() ? folder_ : nullptr;
}

void AsyncFileHandler::copy_file(const fs::path& target_filename) {
  std::lock_guard emit(emit_lock_);
  flush();
  const fs::path target = resolve_filename(target_filename);
  if (close_current_stream()) {
    try {
      platform::make_folders(target.parent_path());
      platform::copy_file_over(baseFilename, target);
      print_line("Copy log to " + lib::escape_controls(target.string()));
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
