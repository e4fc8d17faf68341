// A stand-in for the OpenOCD program in tests. It records how it was started and then behaves
// like OpenOCD running our script, as far as the runner can tell from outside:
//   "... ;wait_be_killed;exit;"                  prints the ready wording and waits to be killed
//   "... ;wait_file_remove \"PATH\";exit;"       prints "waiting for 'PATH'" and exits once PATH
//                                                is gone (exit 97 when it is missing at start)
//   anything else                                prints a line and exits
// Controlled through its environment:
//   FAKE_OCD_RECORD      file to write: pid, arguments and environment, NUL-separated
//   FAKE_OCD_MODE        "script" (default), "silent" (prints nothing, waits to be killed),
//                        "early_exit" (prints an error and exits before any ready wording),
//                        "stubborn" (prints a ready line, then ignores the flag file)
//   FAKE_OCD_EXIT        exit code when it ends by itself (default 0)
//   FAKE_OCD_READY_LINE  replaces the line "waiting to be killed"
//   FAKE_OCD_PRINT       printed as it is before the ready wording
//   FAKE_OCD_FLOOD       that many bytes of noise first: long lines, CR LF, bytes that are not
//                        UTF-8
//   FAKE_OCD_IGNORE_TERM "1": SIGTERM is ignored
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void out(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (w <= 0) std::_Exit(98);
    done += static_cast<std::size_t>(w);
  }
}

void record(int argc, char** argv) {
  const std::string path = env_or("FAKE_OCD_RECORD", "");
  if (path.empty()) return;
  std::string data = "pid=" + std::to_string(::getpid()) + '\0' + "argc=" + std::to_string(argc) + '\0';
  for (int i = 0; i < argc; ++i) data += std::string(argv[i]) + '\0';
  for (char** e = environ; *e; ++e) data += std::string(*e) + '\0';
  // Written whole under another name first, so a reader never sees half a record.
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) std::_Exit(96);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The flag path of a wait_file_remove call: a double-quoted word with backslash escapes.
bool flag_path_of(const std::string& call, std::string& path) {
  const std::string key = "wait_file_remove \"";
  const auto start = call.find(key);
  if (start == std::string::npos) return false;
  for (std::size_t i = start + key.size(); i < call.size(); ++i) {
    const char c = call[i];
    if (c == '"') return true;
    if (c == '\\' && i + 1 < call.size()) {
      const char n = call[++i];
      path.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
    } else {
      path.push_back(c);
    }
  }
  return false;
}

void flood(long bytes) {
  std::string noise;
  long line = 0;
  while (static_cast<long>(noise.size()) < bytes) {
    noise += "Debug: noise " + std::to_string(line++) + " \xff\xfe ";
    if (line % 3 == 0) noise += std::string(5000, 'x');
    noise += (line % 2 == 0) ? "\r\n" : "\n";
  }
  out(noise);
}

}  // namespace

int main(int argc, char** argv) {
  record(argc, argv);
  if (env_or("FAKE_OCD_IGNORE_TERM", "") == "1") ::signal(SIGTERM, SIG_IGN);
  const int exit_code = std::atoi(env_or("FAKE_OCD_EXIT", "0").c_str());
  const std::string mode = env_or("FAKE_OCD_MODE", "script");
  const std::string call = argc > 8 ? argv[8] : "";

  if (mode == "silent") wait_forever();
  out("Open On-Chip Debugger (stand-in)\n");
  if (const long n = std::atol(env_or("FAKE_OCD_FLOOD", "0").c_str()); n > 0) flood(n);
  if (mode == "early_exit") {
    out("Error: No J-Link device found\n");
    return exit_code;
  }
  out(env_or("FAKE_OCD_PRINT", ""));
  if (mode == "stubborn") {
    out("waiting for 'nothing'\n");
    wait_forever();
  }

  const std::string kill_suffix = ";wait_be_killed;exit;";
  if (call.size() >= kill_suffix.size() && call.compare(call.size() - kill_suffix.size(), kill_suffix.size(), kill_suffix) == 0) {
    out(env_or("FAKE_OCD_READY_LINE", "waiting to be killed") + "\n");
    wait_forever();
  }
  std::string flag;
  if (flag_path_of(call, flag)) {
    if (!exists(flag)) {
      out("flag file missing: " + flag + "\n");
      return 97;
    }
    out("waiting for '" + flag + "' to be removed\n");
    while (exists(flag)) ::usleep(5000);
    out("flag removed\n");
    return exit_code;
  }
  out("command done\n");
  return exit_code;
}
