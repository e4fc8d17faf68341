// Building one OpenOCD command: the values of its arguments and options, the TCL line that calls
// a procedure of our script with its arguments quoted, the environment that carries the options,
// and OpenOCD's command line. The runner (openocd_wrapper.h) starts OpenOCD with what is built here.
//
//   EnvTable env = merge_env({}, {{"timeout_ms", 5000}});  // {"WAIT_TIMEOUT_MS": "5000"}
//   std::string call = tcl_call("show_args", tcl_arguments({"two words", 5}), SpawnType::WAIT);
//       // "show_args two\ words 5;exit;"
//   std::vector<std::string> argv = openocd_command_line(exe, cfg, search_path, script, call);
//       // {exe, "-f", cfg, "-s", search_path, "-f", script, "-c", call}
#pragma once

#include <filesystem>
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

// OpenOCD's command line: the program, the interface configuration, the folder it searches for
// scripts, our script, then the TCL line to run.
std::vector<std::string> openocd_command_line(const std::string& openocd_exe, const std::string& cfg_path,
                                              const std::string& search_path, const std::string& tcl_script,
                                              const std::string& call);

}  // namespace morvik::reset_support
