// Runs the built morvikhost program in a working folder and collects what it printed, its process
// status and the full exit code from its DISPLAY_EXIT_CODE line: run_host (host_process.h) under
// the field names these tests read.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "testing/host_process.h"

namespace morvik::testing {

struct ToolRun {
  int status = -1;               // the process's exit status (-1: did not exit normally)
  std::optional<int> exit_code;  // from the "Exit code: N" line, when one was printed
  std::string out;               // standard output
  std::string err;               // standard error
};

// With `display_exit_code` the variable DISPLAY_EXIT_CODE is set; otherwise it is removed from
// the environment.
inline ToolRun run_morvikhost(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                              bool display_exit_code = true) {
  const Wrapper without_exit_code = {"/usr/bin/env", "-u", "DISPLAY_EXIT_CODE"};
  HostResult r = run_host(args, cwd, std::chrono::seconds(120), display_exit_code ? Wrapper{} : without_exit_code);
  ToolRun run;
  run.status = r.status;
  if (r.code) run.exit_code = static_cast<int>(*r.code);
  run.out = std::move(r.out);
  run.err = std::move(r.err);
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
