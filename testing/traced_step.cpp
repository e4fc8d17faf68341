#include "testing/traced_step.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "testing/child_step.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace morvik::testing {
namespace {

// Whether a tracer is attached to this process.
bool traced() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
  }
  return false;
}

const std::string NOT_TRACED = "<not traced>";

}  // namespace

TracedStep run_traced(const std::function<std::string()>& step, const std::vector<std::string>& options) {
  const TempDir dir;
  const std::filesystem::path trace = dir / "trace";
  ChildStep child(
      [&] {
        // The step starts once strace has attached, so that the trace holds all of it.
        if (!wait_until(traced, std::chrono::seconds(30))) return NOT_TRACED;
        return step();
      },
      std::chrono::seconds(60));
  std::string command = "strace -o " + shell_quote(trace.string()) + " -p " + std::to_string(child.pid());
  for (const std::string& option : options) command += " " + shell_quote(option);
  const CommandResult strace = run_command(command + " 2>&1");
  TracedStep out;
  std::ifstream file(trace);
  std::ostringstream text;
  text << file.rdbuf();
  out.trace = text.str();
  // strace that could not attach leaves the child waiting for it.
  if (out.trace.empty()) ::kill(child.pid(), SIGKILL);
  out.result = child.result();
  if (out.trace.empty() || out.result == NOT_TRACED) out.error = "strace could not trace the step: " + strace.output;
  return out;
}

}  // namespace morvik::testing
