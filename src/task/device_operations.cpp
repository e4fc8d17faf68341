#include "task/device_operations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "error/plain_errors.h"

namespace morvik::task {

void DeviceOperations::bring_up_to_loader_port(operation::MorvikBootSource mode) {
  reset_operation->execute_reset_phase();
  if (mode == operation::MorvikBootSource::RAM) xmodem_operation->execute_ram_mode_phase();
  morvik_operation->init_morvik_serial();
}

std::int64_t file_size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    throw error::OsError(fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path));
  }
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace morvik::task
