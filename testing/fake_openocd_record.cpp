#include "testing/fake_openocd_record.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "testing/temp_dir.h"

namespace morvik::testing {

std::optional<FakeOcdRecord> read_fake_ocd_record(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  const std::string data = read_file(path);
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      fields.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() < 2) return std::nullopt;
  FakeOcdRecord r;
  r.pid = std::atoi(fields[0].substr(4).c_str());
  const auto argc = static_cast<std::size_t>(std::atoi(fields[1].substr(5).c_str()));
  for (std::size_t i = 0; i < argc && 2 + i < fields.size(); ++i) r.args.push_back(fields[2 + i]);
  for (std::size_t i = 2 + argc; i < fields.size(); ++i) {
    const auto eq = fields[i].find('=');
    if (eq != std::string::npos) r.env[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
  }
  return r;
}

bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool no_children_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace morvik::testing
