// The file log handler of the process: a logging call only queues its record; a writer thread of
// the handler's own writes the records to the current file. The file can be switched, moved or
// copied while records keep coming, and every file the handler finishes is compressed beside
// itself (zstd or 7z, by the class-wide settings).
//
// Other users may write to the folders of the logs (a team's working folder): every file the
// handler makes is created by it alone, never through a link, relative to its folder's open
// descriptor, and a name already taken gets "_2", "_3", ... before its extension.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "logger/handler/log_compressor.h"
#include "logger/logging.h"

namespace morvik::logger::handler {

class AsyncFileHandler : public logging::FileHandler {
 public:
  // Class-wide: read each time a file is finished, so a change applies to every later file.
  static void set_compressor_type(LogCompressorType compressor_type);
  static void set_del_log_after_compress(bool del_log_after_compress);
  static LogCompressorType compressor_type() { return compressor_type_.load(); }
  static bool is_del_log_after_compress() { return is_del_log_after_compress_.load(); }

  // Starts the writer at once. Without delay the file's folder is made and the file opened here;
  // with delay neither happens before the first record (or a switch, move or copy).
  explicit AsyncFileHandler(const std::string& filename, std::string mode = "a", std::string encoding = "utf-8",
                            bool delay = false);
  // Lets the writer write what is queued and stops it; no compression.
  ~AsyncFileHandler() override;

  // Queues the record; never touches the file.
  void emit(const logging::LogRecord& record) override;
  // Flushes what the writer has written so far; does not wait for the queue.
  void flush() override;
  // Writes everything queued, stops the writer, closes the file and compresses it. A second
  // call finds no file to close and only repeats the compression step.
  void close() override;

  // Returns once every record queued before the call has been written, or at once when the
  // writer has ended (nothing would write them any more).
  void wait_queue_writing();

  // Compresses the file that baseFilename names by the class-wide settings and, after a
  // successful compression, deletes the plain file when the settings say so. A plain file that
  // cannot be deleted is reported on standard output and the switch or close goes on: the log is
  // safe in its compressed copy, and failing the switch would cost the run its next log.
  void compress_log();
  // Each returns true when the compression failed (after printing one line on standard output).
  bool compress_log_zstd();
  bool compress_log_7z();

  // Continues in a file of the same name in new_folder (made with parents); the previous file
  // is finished in its place.
  void switch_folder(const std::filesystem::path& new_folder);
  void switch_folder(const LogFolder& new_folder);
  // Waits for the queued records, finishes the current file (closed, compressed) and continues
  // in a new file new_filename, which is created at once.
  void switch_file(const std::filesystem::path& new_filename);
  void switch_file(const LogFolder& folder, const std::string& name);
  // Moves the current file, its content kept and without compression, and continues writing it
  // at the new place; records still queued follow in it. Never replaces an existing file.
  void move_file(const std::filesystem::path& new_filename);
  void move_file(const LogFolder& folder, const std::string& name);
  // The folder of the current file, absolute.
  std::filesystem::path get_log_folder() const;
  // The current file (baseFilename), read safely while the writer may be creating it.
  std::string get_log_file() const;
  // The open folder of the current file; null before the handler has opened it.
  LogFolder log_folder() const;
  // Copies the current file to target_filename and goes on writing the current one.
  void copy_file(const std::filesystem::path& target_filename);

  // Absolute and normalised against the working directory; links are not followed.
  static std::string resolve_filename(const std::filesystem::path& filename);

 protected:
  // Creates the current file (its folder made first when missing), or opens it again once the
  // handler has created it.
  std::FILE* open_stream() override;

 private:
  void consume_log();
  void write_record(const logging::LogRecord& record);
  void set_stream(std::FILE* stream);
  bool close_current_stream();  // true when a file was open
  // `folder` is the folder of `target`, or null to open it (made with parents) by its path.
  void switch_to(const LogFolder& folder, const std::filesystem::path& target);
  // The folder of baseFilename, opened (and made) by its path when the handler has not yet.
  LogFolder current_folder();
  // Where the handler writes: its file, its folder, and whether it created that file already.
  struct Place {
    std::string filename;
    LogFolder folder;
    bool created = false;
  };
  Place place() const { return {baseFilename, folder_, file_created_}; }
  void go_to(Place place);
  // After a failure between closing the previous file and opening the next one: keeps the
  // handler writing somewhere without replacing any earlier log.
  void recover_after_failure(const Place& old, const std::filesystem::path& target, bool had_file,
                             bool old_file_intact);

  static inline std::atomic<LogCompressorType> compressor_type_{LogCompressorType::NONE};
  static inline std::atomic<bool> is_del_log_after_compress_{true};

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;  // a record was queued or the stop signal set
  std::condition_variable done_cv_;   // a record was written or the writer ended
  std::deque<logging::LogRecord> queue_;
  std::uint64_t enqueued_ = 0;
  std::uint64_t written_ = 0;
  bool stop_ = false;
  bool writer_ended_ = false;

  // Held by the writer around each record and by switch, move and copy for their whole work;
  // guards baseFilename, folder_ and file_created_ after construction.
  mutable std::mutex emit_lock_;
  LogFolder folder_;
  bool file_created_ = false;
  // Guards the stream pointer between the writer, flush and the file operations; never held
  // by a logging thread.
  std::mutex stream_mutex_;

  std::thread thread_;  // last: started in the constructor once everything above exists
};

}  // namespace morvik::logger::handler
