// The command-line parser: valued options and flags, option sets shared into several parsers,
// one group of subcommands, help and version texts, and usage errors.
//
// Long options may be shortened to any unambiguous beginning of their name. Help and version act
// when they are read; a usage error prints the usage and the message on standard error. Both end
// the run with error::SystemExit (0 after help and version, 2 after a usage error).
//   ArgumentParser parser("morvikhost", "Morvik host application");
//   parser.add_option(OptionDef::choice({"--log-compress"}, "log_compress", {"zstd", "7z", "none"})
//                         .with_default(std::string("zstd")).with_help("Compress log files"));
//   SubParsers& tasks = parser.add_subparsers("task", "Task to execute", "cmd_task_name");
//   ArgumentParser& show = tasks.add_parser("qvr_show", "", {&globals});
//   ParsedArgs args = parser.parse_args(argv_without_program_name);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/plain_errors.h"
#include "record/record.h"

namespace morvik::app {

// The parse result: destination name -> value, in the order the destinations were first set.
class ParsedArgs {
 public:
  const record::Value* find(std::string_view dest) const { return record::find_value(values_, dest); }
  bool contains(std::string_view dest) const { return find(dest) != nullptr; }
  // The value of `dest` when it is set and holds a T, else null.
  template <class T>
  const T* get_if(std::string_view dest) const {
    const record::Value* v = find(dest);
    return v ? std::get_if<T>(v) : nullptr;
  }
  void set(const std::string& dest, record::Value value);
  const record::ValueMap& values() const { return values_; }
  // "Namespace(a=1, b='text', c=None)".
  std::string str() const;

 private:
  record::ValueMap values_;
};

// A value the conversion refuses; `type_name` names the expected kind in the usage error.
class ArgumentTypeError : public error::ValueError {
 public:
  ArgumentTypeError(std::string type_name, std::string detail = {})
      : error::ValueError(type_name), type_name(std::move(type_name)), detail(std::move(detail)) {}
  std::string type_name;
  std::string detail;  // a reason shown after the value, or empty
};

using Conversion = std::function<record::Value(std::string_view text)>;

// Integers written in decimal without leading zeros, or with 0x/0o/0b (either case); a leading
// sign, surrounding white space and single "_" between digits (or right after the prefix) are
// allowed. A value outside the signed 64-bit range is refused, never wrapped.
std::int64_t parse_integer_text(std::string_view text);
// Plain decimal integers: sign, white space, "_" between digits, leading zeros allowed.
std::int64_t parse_decimal_text(std::string_view text);
// Decimal reals with an optional exponent, "inf" and "nan".
double parse_real_text(std::string_view text);

Conversion convert_integer();
Conversion convert_decimal();
Conversion convert_non_negative_decimal();
Conversion convert_real();
Conversion convert_text();
Conversion convert_choice(std::vector<std::string> choices);
Conversion convert_enum(const record::EnumInfo& info);

enum class OptionAction { STORE, STORE_CONST, HELP, VERSION };

struct OptionDef {
  std::vector<std::string> names;  // "--log-debug", "-v"
  std::string dest;
  OptionAction action = OptionAction::STORE;
  Conversion convert;
  std::vector<std::string> choices;  // shown in usage and help when set
  record::Value default_value;       // std::monostate: None
  record::Value const_value;         // flags: the value stored when given
  bool required = false;
  bool one_or_more = false;
  std::string help;
  bool hidden = false;  // left out of usage and help, still accepted
  std::string version;  // VERSION: "%(prog)s" stands for the parser's name

  static OptionDef valued(std::vector<std::string> names, std::string dest, Conversion convert);
  static OptionDef flag(std::vector<std::string> names, std::string dest, bool stored_value);
  // A valued option that accepts only these texts and lists them in usage and help.
  static OptionDef choice(std::vector<std::string> names, std::string dest, std::vector<std::string> choices);
  OptionDef& with_default(record::Value v) { return default_value = std::move(v), *this; }
  OptionDef& with_help(std::string h) { return help = std::move(h), *this; }
  OptionDef& with_hidden(bool h) { return hidden = h, *this; }
  OptionDef& as_required() { return required = true, *this; }
  OptionDef& with_choices(std::vector<std::string> c) { return choices = std::move(c), *this; }

  bool takes_value() const { return action == OptionAction::STORE; }
  std::string metavar() const;
};

// Options shared by several parsers (a parent set).
class OptionSet {
 public:
  OptionDef& add_option(OptionDef opt);
  const std::vector<OptionDef>& options() const { return options_; }

 private:
  std::vector<OptionDef> options_;
};

class ArgumentParser;

// The subcommand group of a parser.
class SubParsers {
 public:
  SubParsers(std::string prog, std::string title, std::string help, std::string dest)
      : prog_(std::move(prog)), title_(std::move(title)), help_(std::move(help)), dest_(std::move(dest)) {}
  // A new subcommand parser named `name`, which also accepts the options of `parents`.
  ArgumentParser& add_parser(const std::string& name, const std::string& help = {},
                             const std::vector<const OptionSet*>& parents = {});
  const std::string& dest() const { return dest_; }
  const std::string& title() const { return title_; }
  const std::string& help() const { return help_; }
  ArgumentParser* find(std::string_view name) const;
  std::vector<std::string> names() const;
  const std::vector<std::pair<std::string, std::string>>& helps() const { return helps_; }

 private:
  std::string prog_;
  std::string title_;
  std::string help_;
  std::string dest_;
  std::vector<std::pair<std::string, std::unique_ptr<ArgumentParser>>> parsers_;
  std::vector<std::pair<std::string, std::string>> helps_;
};

class ArgumentParser {
 public:
  explicit ArgumentParser(std::string prog, std::string description = {}, bool add_help = true,
                          const std::vector<const OptionSet*>& parents = {});
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  OptionDef& add_option(OptionDef opt);
  SubParsers& add_subparsers(std::string title, std::string help, std::string dest);

  // Parses the arguments (without the program's name). Help, version and usage errors print their
  // text and throw error::SystemExit.
  ParsedArgs parse_args(const std::vector<std::string>& args) const;

  const std::string& prog() const { return prog_; }
  const std::vector<OptionDef>& options() const { return options_; }
  std::string format_usage() const;
  std::string format_help() const;
  // Prints the usage and "prog: error: message" on standard error and exits with 2.
  [[noreturn]] void error(const std::string& message) const;

 private:
  const OptionDef* match_long(const std::string& name) const;
  const OptionDef* find_exact(const std::string& name) const;
  void parse_into(const std::vector<std::string>& args, std::size_t start, ParsedArgs& result) const;
  void read_option(const OptionDef& opt, const std::vector<std::string>& args, std::size_t& i,
                   const std::optional<std::string>& explicit_value, ParsedArgs& result) const;
  void set_defaults(ParsedArgs& result) const;

  std::string prog_;
  std::string description_;
  std::vector<OptionDef> options_;
  std::unique_ptr<SubParsers> subparsers_;
};

}  // namespace morvik::app
