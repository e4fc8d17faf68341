/*
 * Turns option and argument values into the strings an OpenOCD start needs. Options take one path,
 * through merge_env into environment variables; arguments take another, through tcl_arguments and
 * tcl_call into the TCL line that openocd_command_line places last. The functions share no
 * changing state and start nothing, so bad values show up as exceptions before a process exists.
 */
#include "reset_support/openocd_command.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "error/error_text.h"
#include "error/plain_errors.h"
#include "lib/number_text.h"

namespace morvik::reset_support {

namespace {

// The options with a variable of their own; any other keeps its name, in upper case, as text.
struct EnvRule {
  const char* option;
  const char* variable;
  bool whole_number;
};
constexpr EnvRule ENV_RULES[] = {
    {"timeout_ms", "WAIT_TIMEOUT_MS", true},
    {"signal", "SIGNAL_FILE", false},
    {"speed_khz", "SPEED_KHZ", true},
};

// The match is exact and in lower case: "TIMEOUT_MS" finds no rule and would set TIMEOUT_MS, not
// WAIT_TIMEOUT_MS.
const EnvRule* env_rule(const std::string& option) {
  for (const EnvRule& rule : ENV_RULES) {
    if (option == rule.option) return &rule;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values

std::string OcdValue::text() const {
  if (const auto* i = std::get_if<long long>(&v_)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v_)) return lib::real_to_text(*d);
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  return "None";
}

std::string OcdValue::whole_number() const {
  if (const auto* i = std::get_if<long long>(&v_)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v_)) {
    if (std::isnan(*d)) throw error::ValueError("cannot convert float NaN to integer");
    if (std::isinf(*d)) throw error::ValueError("cannot convert float infinity to integer");
    const double t = std::trunc(*d);
    // Truncating -0.4 gives -0, which would print as "-0", hence the test for zero. Formatting the
    // double directly avoids a cast to an integer type, which would be undefined for a value such
    // as 1e20.
    return t == 0 ? "0" : fmt::format("{:.0f}", t);
  }
  if (const auto* s = std::get_if<std::string>(&v_)) {
    const auto bad = [&] { return error::ValueError("invalid literal for int() with base 10: " + error::quote_literal(*s)); };
    std::string_view t = *s;
    while (!t.empty() && std::strchr(" \t\n\r\f\v", t.front())) t.remove_prefix(1);
    while (!t.empty() && std::strchr(" \t\n\r\f\v", t.back())) t.remove_suffix(1);
    // Works on the characters, so the length of the number has no limit. " -007 " is trimmed,
    // gives up its sign and leading zeros and comes out as "-7"; "-0" becomes "0". A lone sign,
    // "2.5" or "+ 5" throws.
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    if (t.empty()) throw bad();
    for (char c : t) {
      if (c < '0' || c > '9') throw bad();
    }
    while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
    if (t == "0") return "0";
    return (negative ? "-" : "") + std::string(t);
  }
  throw error::TypeError("int() argument must be a string or a number, not 'NoneType'");
}

// ---------------------------------------------------------------------------------------------
// The environment

EnvTable merge_env(const EnvTable& base, const OcdOptions& opts) {
  EnvTable env = base;
  for (const auto& [name, value] : opts) {
    std::string variable;
    bool whole = false;
    if (const EnvRule* rule = env_rule(name)) {
      variable = rule->variable;
      whole = rule->whole_number;
    } else {
      variable = name;
      for (char& c : variable) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Tested before the conversion, because whole_number() throws TypeError for none. Options
    // apply in order, so a later one can set again what this removes, or replace an earlier value
    // of the same variable.
    if (value.is_none()) {
      env.erase(variable);
    } else {
      env[variable] = whole ? value.whole_number() : value.text();
    }
  }
  return env;
}

// ---------------------------------------------------------------------------------------------
// The TCL line

std::string tcl_quote(std::string_view text) {
  // An empty word would vanish from the line and shift the arguments after it.
  if (text.empty()) return "{}";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (std::strchr("\\$[]{}\";", c) != nullptr || std::strchr(" \t\r\f\v", c) != nullptr) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string tcl_arguments(const std::vector<OcdValue>& args) {
  std::string quoted_args;
  for (const auto& a : args) {
    // An empty string safely marks the first argument, since tcl_quote never returns one: the
    // arguments "" and 5 give "{} 5".
    if (!quoted_args.empty()) quoted_args.push_back(' ');
    quoted_args += tcl_quote(a.text());
  }
  return quoted_args;
}

// Expects quoted_args to be quoted already, as tcl_arguments returns them; the procedure name goes
// in unquoted.
std::string tcl_call(const std::string& cmd_name, const std::string& quoted_args, SpawnType spawn_type,
                     const std::optional<std::filesystem::path>& flag_path) {
  std::string call = cmd_name + " " + quoted_args + ";";
  switch (spawn_type) {
    case SpawnType::WAIT:
      break;
    case SpawnType::UNTIL:
      error::ensure(flag_path.has_value(), "an until run needs its flag file");
      call += "wait_file_remove \"" + tcl_quote(flag_path->generic_string()) + "\";";
      break;
    case SpawnType::WAIT_KILL:
      call += "wait_be_killed;";
      break;
  }
  call += "exit;";
  return call;
}

// ---------------------------------------------------------------------------------------------
// The command line

std::vector<std::string> openocd_command_line(const std::string& openocd_exe, const std::string& cfg_path,
                                              const std::string& search_path, const std::string& tcl_script,
                                              const std::string& call) {
  // OpenOCD handles -f and -c in the order given, so the script must come before the call that
  // uses its procedures. The call is a single element and needs no shell quoting despite its
  // blanks.
  return {openocd_exe, "-f", cfg_path, "-s", search_path, "-f", tcl_script, "-c", call};
}

}  // namespace morvik::reset_support
