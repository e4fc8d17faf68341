// Runs the outside OpenOCD program once per command: a TCL procedure of our script, its
// arguments, and options handed over as environment variables. Each run copies everything the
// program prints into a per-run output file under logs/openocd and into the debug log, and
// watches for the ready wording.
//
// Three kinds of run:
//   then-kill  waits for the ready wording, kills OpenOCD and returns its output;
//   wait       waits for OpenOCD to end by itself;
//   until      returns a handle (OcdRun) once OpenOCD is ready; the script keeps waiting
//              while a flag file exists, and the handle's stop() removes it.
// OpenOCD runs in a process group of its own that ends with it (platform/child_process.h). Once
// it has ended, the rest of its output is awaited for 2 s at most, so that a helper of a wrapper
// script that left the group cannot hold the run.
//
//   OpenocdWrapper ocd("sn");
//   OcdResult r = ocd.cmd("reset_normal_boot").options({{"timeout_ms", 5000}}).run_then_kill();
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "reset_support/openocd_command.h"

namespace morvik::reset_support {

// What a run returns: the exit code as the platform reports it (minus the signal number for a
// killed child, -9 after a kill) and everything the child printed.
struct OcdResult {
  int returncode = 0;
  std::string output;
  // {'returncode': -9, 'output': 'line\n'}
  std::string str() const;
  bool operator==(const OcdResult&) const = default;
};

// Called with the result of an until run whose OpenOCD ended by itself.
using OnAborted = std::function<void(OcdResult)>;

// A case-insensitive POSIX extended regular expression searched anywhere in a line. Matching
// takes time linear in the line, however long a line a child prints.
class ReadyPattern {
 public:
  explicit ReadyPattern(std::string pattern);
  ~ReadyPattern();
  ReadyPattern(const ReadyPattern&) = delete;
  ReadyPattern& operator=(const ReadyPattern&) = delete;
  bool search(std::string_view line) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Compiled;
  std::string pattern_;
  std::unique_ptr<Compiled> re_;
};

// "waiting", white space, "for", white space and a name (optionally in single quotes); or
// "waiting to be killed" with any white space between the words.
inline constexpr const char* DEFAULT_READY_PATTERN =
    "waiting[[:space:]]+for[[:space:]]+'?([^'[:space:]]+)'?|waiting[[:space:]]+to[[:space:]]+be[[:space:]]+killed";
// Compiled once, shared by every runner that brings no pattern of its own.
std::shared_ptr<const ReadyPattern> default_ready_pattern();

// Relative to the working directory.
inline constexpr const char* DEFAULT_OPENOCD_EXE = "openocd/openocd";
inline constexpr const char* DEFAULT_CFG_PATH = "openocd/jlink_io.cfg";
inline constexpr const char* DEFAULT_SEARCH_PATH = "openocd";
inline constexpr const char* DEFAULT_TCL_SCRIPT = "openocd/scripts.tcl";

struct OpenocdSettings {
  std::string jlink_sn = "";  // kept with the settings; no run carries it
  std::string openocd_exe = DEFAULT_OPENOCD_EXE;
  std::string cfg_path = DEFAULT_CFG_PATH;
  std::string search_path = DEFAULT_SEARCH_PATH;
  std::string tcl_script = DEFAULT_TCL_SCRIPT;
  std::shared_ptr<const ReadyPattern> ready_re = nullptr;  // empty: the default pattern
  OcdOptions defaults = {};  // options given to every run of the runner
};

// One run's output file and the state its reader thread shares with the run.
struct RunOutput;

// What the start of a run hands to the run that continues it.
struct SpawnedRun {
  std::shared_ptr<platform::ChildProcess> proc;
  std::shared_ptr<RunOutput> log;  // the output file, the ready event, the reader's end
};

// The handle of an until run. Leaving its scope (its destruction) stops the run without a
// limit, as stop() does. A watcher thread sees a child that ends by itself, collects the run
// and calls on_aborted with the result.
class OcdRun {
 public:
  OcdRun(std::shared_ptr<platform::ChildProcess> proc, std::filesystem::path flag_path, std::shared_ptr<RunOutput> log,
         OnAborted on_aborted);
  ~OcdRun();
  OcdRun(OcdRun&&) noexcept = default;
  OcdRun& operator=(OcdRun&&) = delete;
  OcdRun(const OcdRun&) = delete;
  OcdRun& operator=(const OcdRun&) = delete;

  bool is_running();
  // Removes the flag file (the script's wait ends and OpenOCD exits by itself) and waits for
  // the end: without a limit, or for timeout seconds, then asks it to terminate, gives it
  // 1.0 s more and kills it. Returns a copy of the run's result; once the run is collected
  // every call returns an equal copy without touching the child.
  OcdResult stop(std::optional<double> timeout = std::nullopt);
  // Ends the child at once; the result holds the output printed so far.
  OcdResult kill();

  const std::filesystem::path& flag_path() const;
  const std::filesystem::path& log_path() const;
  int pid() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

class OpenocdWrapper;

// One command being prepared for a runner: a procedure name, its arguments and options.
class PendingCommand {
 public:
  PendingCommand(OpenocdWrapper& ctl, std::string name, std::vector<OcdValue> args);

  // Merges options into this command's own (a later value replaces an earlier one).
  PendingCommand& options(const OcdOptions& opts);
  // Each run merges the runner's options, this command's and the call's into the run's
  // environment; an option named both here and in the call is a TypeError and starts nothing.
  OcdResult run_then_kill(const OcdOptions& opts = {});
  OcdResult run_wait(const OcdOptions& opts = {});
  OcdRun run_until(OnAborted on_aborted = {}, const OcdOptions& opts = {});

  const std::string& name() const { return name_; }
  const std::vector<OcdValue>& args() const { return args_; }
  const OcdOptions& local_opts() const { return local_opts_; }

 private:
  EnvTable run_env(const OcdOptions& opts, const char* caller) const;
  OpenocdWrapper* ctl_;
  std::string name_;
  std::vector<OcdValue> args_;
  OcdOptions local_opts_;
};

class OpenocdWrapper {
 public:
  explicit OpenocdWrapper(OpenocdSettings settings = {});
  explicit OpenocdWrapper(std::string jlink_sn);

  std::string jlink_sn;
  std::string openocd_exe;
  std::string cfg_path;
  std::string search_path;
  std::string tcl_script;
  std::shared_ptr<const ReadyPattern> ready_re;

  PendingCommand cmd(std::string name, std::vector<OcdValue> args = {});

  // A scope in which every run also gets these options; the previous table comes back when
  // the scope ends, also through an exception. Scopes nest.
  class UseScope {
   public:
    UseScope(OpenocdWrapper& ocd, EnvTable saved) : ocd_(ocd), saved_(std::move(saved)) {}
    ~UseScope() { ocd_.base_env_ = std::move(saved_); }
    UseScope(const UseScope&) = delete;
    UseScope& operator=(const UseScope&) = delete;
    OpenocdWrapper& runner() const { return ocd_; }

   private:
    OpenocdWrapper& ocd_;
    EnvTable saved_;
  };
  [[nodiscard]] UseScope use(const OcdOptions& overrides);

  const EnvTable& base_env() const { return base_env_; }

  // The runs themselves, with the run's merged environment.
  SpawnedRun spawn(const std::string& cmd_name, const std::vector<OcdValue>& args, const EnvTable& env,
                   SpawnType spawn_type, const std::optional<std::filesystem::path>& flag_path = std::nullopt);
  OcdResult run_then_kill(const std::string& cmd, const std::vector<OcdValue>& args, const EnvTable& env);
  OcdResult run_wait(const std::string& cmd, const std::vector<OcdValue>& args, const EnvTable& env);
  OcdRun run_until(const std::string& cmd, const std::vector<OcdValue>& args, const EnvTable& env,
                   OnAborted on_aborted = {});

 private:
  EnvTable base_env_;
};

}  // namespace morvik::reset_support

template <>
struct fmt::formatter<morvik::reset_support::OcdResult> : fmt::formatter<std::string_view> {
  auto format(const morvik::reset_support::OcdResult& r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.str(), ctx);
  }
};
