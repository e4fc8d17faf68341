/*
 * Turns a start record of NUL-ended fields into a process id, arguments and an environment map.
 * The other functions ask the kernel how a process stands, through signal 0, /proc and waitpid.
 * process_ended tries process_gone before it reads /proc, and falls back on it when the stat text
 * is unusable.
 */
#include "testing/fake_openocd_record.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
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
  // The environment starts after the two header fields and the arguments: with argc 3, arguments
  // are fields 2 to 4 and NAME=value pairs start at 5. Only the first '=' splits, so a value may
  // contain more.
  for (std::size_t i = 2 + argc; i < fields.size(); ++i) {
    const auto eq = fields[i].find('=');
    if (eq != std::string::npos) r.env[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
  }
  return r;
}

bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool process_ended(int pid) {
  if (process_gone(pid)) return true;
  // The state is the field after the command name, which ends with the last ')'.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  // The process can vanish between the first check and the read, so ask again. For "7 (a) b) Z 1"
  // the last ')' leads two places on to 'Z'.
  if (close == std::string::npos || close + 2 >= stat.size()) return process_gone(pid);
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

std::vector<int> open_descriptors(int pid) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.push_back(std::atoi(e.path().filename().c_str()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool no_children_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace morvik::testing
