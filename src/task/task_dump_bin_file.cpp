#include "task/task_dump_bin_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "error/os_error.h"
#include "error/plain_errors.h"
#include "lib/enum_utils.h"
#include "logger/logging.h"
#include "task/device_task.h"

namespace morvik::task {
namespace {

namespace fs = std::filesystem;

logging::Logger& logger() {
  static logging::Logger& log = logging::get_logger("Task.task_dump_bin_file");
  return log;
}

fs::path folder_of(const fs::path& output) { return output.has_parent_path() ? output.parent_path() : fs::path("."); }

// An open descriptor that is closed, and its file removed, unless released.
class TempFile {
 public:
  explicit TempFile(const fs::path& output) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = output;
      path_ += fmt::format(".{}.{}.part", ::getpid(), counter++);
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) return;
      if (errno != EEXIST) error::throw_os_error(errno, path_);
    }
    error::throw_os_error(EEXIST, path_);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write_at(ByteView data, std::int64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error::throw_os_error(n < 0 ? errno : EIO, path_);
      done += static_cast<std::size_t>(n);
    }
  }
  // Extends the file with zeros to `length` when it is shorter.
  void extend_to(std::int64_t length) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) error::throw_os_error(errno, path_);
    if (st.st_size < length && ::ftruncate(fd_, static_cast<off_t>(length)) != 0) error::throw_os_error(errno, path_);
  }
  void copy_from(const fs::path& source) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) error::throw_os_error(errno, source);
    struct stat st {};
    if (::fstat(in, &st) == 0) ::fchmod(fd_, st.st_mode & 07777);
    char buf[65536];
    std::int64_t offset = 0;
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(in);
        error::throw_os_error(err, source);
      }
      if (n == 0) break;
      try {
        write_at(ByteView(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)), offset);
      } catch (...) {
        ::close(in);
        throw;
      }
      offset += n;
    }
    ::close(in);
  }
  // Makes the content durable and puts it under the output's name.
  void replace(const fs::path& output) {
    if (::fsync(fd_) != 0) error::throw_os_error(errno, path_);
    if (::close(fd_) != 0) {
      fd_ = -1;
      error::throw_os_error(errno, path_);
    }
    fd_ = -1;
    if (::rename(path_.c_str(), output.c_str()) != 0) error::throw_os_error(errno, output);
    path_.clear();
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

void check_dump_output(const fs::path& output, std::int64_t offset) {
  if (offset < 0) throw error::ValueError(fmt::format("negative output_offset {}", offset));
  const fs::path folder = folder_of(output);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) error::throw_os_error(errno, folder);
  if (!S_ISDIR(st.st_mode)) error::throw_os_error(ENOTDIR, folder);
}

void write_dump_output(const fs::path& output, ByteView data, std::int64_t offset, bool merge) {
  check_dump_output(output, offset);
  TempFile temp(output);
  struct stat st {};
  const bool exists = ::stat(output.c_str(), &st) == 0;
  if (merge && exists) temp.copy_from(output);
  temp.extend_to(offset);
  temp.write_at(data, offset);
  temp.replace(output);
}

TaskDumpBinFile::TaskDumpBinFile(TaskDumpBinFileContext& ctx) : ctx_(ctx), ops_(DeviceOperations::build(ctx)) {}

void TaskDumpBinFile::run() {
  run_in_device_frame(logger(), "TaskDumpBinFile", enum_text(ctx_.morvik_mode), [this] { run_body(); },
                      {[this] { ops_.stop_reset_support(); }, [this] { ops_.close_loader_port(); }});
}

void TaskDumpBinFile::run_body() {
  // Before any device step: a dump that could not be written is not worth taking.
  check_dump_output(ctx_.output, ctx_.output_offset);
  ops_.bring_up_to_loader_port(ctx_.morvik_mode);
  auto& morvik = *ops_.morvik_operation;
  morvik.wait_for_boot_event();
  morvik.get_prog_info();
  morvik.change_baudrate(ctx_.to_change_baudrate_context());
  const Bytes data = morvik.dump_binary(ctx_.to_dump_binary_context());
  write_dump_output(ctx_.output, data, ctx_.output_offset, ctx_.merge_exist_file);
}

}  // namespace morvik::task
