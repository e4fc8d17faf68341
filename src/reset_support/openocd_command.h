// Building one OpenOCD command: the values of its arguments and options, the TCL line that calls
// a procedure of our script with its arguments quoted, and the environment that carries the
// options. The runner (openocd_wrapper.h) starts OpenOCD with what is built here.
//
//   OpenocdWrapper ocd("sn");
//   PendingCommand reset = ocd.cmd("reset_normal_boot").options({{"timeout_ms", 5000}});
//   tcl_call("show_args", tcl_arguments({"two words", 5}), SpawnType::WAIT)
//       // "show_args two\ words 5;exit;"
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace morvik::reset_support {

// An option or argument value: none, a whole number, a real or a text.
class OcdValue {
 public:
  OcdValue() = default;  // none
  OcdValue(std::nullptr_t) {}  // NOLINT: none, as a caller writes it
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  OcdValue(T v) : v_(static_cast<long long>(v)) {}  // NOLINT
  OcdValue(double v) : v_(v) {}  // NOLINT
  OcdValue(bool) = delete;  // no true/false option exists; keeps a flag from passing as 1.0
  OcdValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  OcdValue(std::string s) : v_(std::move(s)) {}  // NOLINT
  OcdValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  OcdValue(const std::filesystem::path& p) : v_(p.string()) {}  // NOLINT

  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
  // Text form: "None", a whole number in decimal, a real as 2.5 or 5.0, a text as it is.
  std::string text() const;
  // As a whole number in decimal: a real loses its fraction (toward zero), a text must hold a
  // decimal integer. ValueError otherwise.
  std::string whole_number() const;

 private:
  std::variant<std::monostate, long long, double, std::string> v_;
};

// Named options in the order given.
using OcdOptions = std::vector<std::pair<std::string, OcdValue>>;
// Environment variable name to value.
using EnvTable = std::map<std::string, std::string>;

// base with the options applied in order: timeout_ms -> WAIT_TIMEOUT_MS and speed_khz ->
// SPEED_KHZ as whole numbers, signal -> SIGNAL_FILE as text, any other option under its name
// in upper case as text; a none value removes the variable. base is not changed.
EnvTable merge_env(const EnvTable& base, const OcdOptions& opts);

// A text as one TCL word that reaches a procedure unchanged: backslash, $, [, ], {, }, ", ;
// and white space get a backslash (a line feed is written \n, since TCL folds a backslash
// before a line end into a blank); an empty text is {}.
// The values reach a TCL procedure, not a shell: shell quoting would leave them split into words
// or open to command substitution there.
std::string tcl_quote(std::string_view text);

enum class SpawnType { WAIT = 1, UNTIL = 2, WAIT_KILL = 3 };

// The arguments as TCL words, one blank between them.
std::string tcl_arguments(const std::vector<OcdValue>& args);

// The line OpenOCD runs: the procedure with its quoted arguments, then what the kind of run
// waits for (nothing, the flag file's removal, or being killed), then exit. An until run needs
// its flag file (AssertionFailure without it).
std::string tcl_call(const std::string& cmd_name, const std::string& quoted_args, SpawnType spawn_type,
                     const std::optional<std::filesystem::path>& flag_path = std::nullopt);

struct OcdResult;
class OcdRun;
class OpenocdWrapper;
using OnAborted = std::function<void(OcdResult)>;

// One command being prepared: a procedure name, its arguments and options.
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

}  // namespace morvik::reset_support
