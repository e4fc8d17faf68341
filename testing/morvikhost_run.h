// Runs the built morvikhost program in a working folder and collects what it printed, its process
// status and the full exit code from its DISPLAY_EXIT_CODE line. Header-only: the program's
// folder is known to the test binary only (MORVIK_BINARY_DIR).
#pragma once

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace morvik::testing {

struct ToolRun {
  int status = -1;               // the process's exit status (-1: did not exit normally)
  std::optional<int> exit_code;  // from the "Exit code: N" line, when one was printed
  std::string out;               // standard output
  std::string err;               // standard error
};

// With `display_exit_code` the variable DISPLAY_EXIT_CODE is set (empty); otherwise it is removed
// from the environment.
inline ToolRun run_morvikhost(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                              bool display_exit_code = true) {
  const std::filesystem::path err_file = cwd / ".morvikhost_stderr";
  std::string command = "cd " + shell_quote(cwd.string()) + " && " +
                        (display_exit_code ? "DISPLAY_EXIT_CODE= " : "env -u DISPLAY_EXIT_CODE ") +
                        shell_quote(std::string(MORVIK_BINARY_DIR) + "/morvikhost");
  for (const auto& a : args) command += " " + shell_quote(a);
  command += " 2>" + shell_quote(err_file.string()) + " </dev/null";
  const CommandResult r = run_command(command);
  ToolRun run;
  run.status = r.exit_code;
  run.out = r.output;
  run.err = read_file(err_file);
  std::filesystem::remove(err_file);
  std::smatch m;
  static const std::regex ok("(^|\n)Exit code: 0\n");
  static const std::regex failed("\x1b\\[91mExit code: ([0-9]+)\x1b\\[0m\n");
  if (std::regex_search(run.out, m, ok)) run.exit_code = 0;
  if (std::regex_search(run.err, m, failed)) run.exit_code = std::stoi(m[1].str());
  return run;
}

// The one folder directly under `parent` whose name contains `part`; empty when there is none
// or several.
inline std::filesystem::path only_folder(const std::filesystem::path& parent, const std::string& part = "") {
  std::filesystem::path found;
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
    if (e.is_directory() && e.path().filename().string().find(part) != std::string::npos) {
      found = e.path();
      ++n;
    }
  }
  return n == 1 ? found : std::filesystem::path{};
}

}  // namespace morvik::testing
