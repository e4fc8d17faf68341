/*
 * Turns a list of argument strings into named, typed values, or ends the run with a usage, help or
 * version text. Parsing first stores every default, then walks the arguments from left to right,
 * matching options by name and passing their texts through each option's conversion. The first
 * positional argument picks a subcommand, whose own parser reads the rest and whose values are
 * merged over the outer ones. Conversions signal a bad text with ArgumentTypeError, which becomes
 * a usage error; unknown arguments and missing options are collected and reported only at the end.
 */
#include "app/arg_parser.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "lib/text_utils.h"

namespace morvik::app {

namespace {

// Compares characters directly, so neither the locale nor a negative char value can affect the
// result.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text and must not outlive it. Text made only of white
// space gives an empty view.
std::string_view strip(std::string_view t) {
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

// Letters go up to 35 whatever the base; digit_run() does the range check. 99 lies above every
// base used here, so any other character is refused there.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Digits of `base` with single "_" between two digits (and, when `leading_underscore`, one
// right at the start). Returns the digits without underscores, or nullopt.
std::optional<std::string> digit_run(std::string_view t, int base, bool leading_underscore) {
  std::string out;
  // Allows the "_" right after a prefix, as in "0x_ff". Only one is dropped; a second one meets
  // the check in the loop.
  if (leading_underscore && !t.empty() && t.front() == '_') t.remove_prefix(1);
  bool last_underscore = true;  // no "_" before the first digit
  for (char c : t) {
    if (c == '_') {
      if (last_underscore) return std::nullopt;
      last_underscore = true;
      continue;
    }
    if (digit_value(c) >= base) return std::nullopt;
    out.push_back(c);
    last_underscore = false;
  }
  // A trailing "_" is refused as well as an empty run: "1_000" gives "1000", while "1_", "1__0"
  // and "" give nullopt.
  if (out.empty() || last_underscore) return std::nullopt;
  return out;
}

// The magnitude of the digits with the sign applied; throws when it leaves the signed 64-bit range.
std::int64_t accumulate(const std::string& digits, int base, bool negative) {
  // The negative side reaches one further than the positive: 2^63 against 2^63 - 1.
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(digit_value(c));
    // Tests before multiplying, since the product itself could wrap. For the positive limit in
    // base 10, v = 922337203685477580 may still take a 7, because (limit - 7) / 10 equals v, but
    // with an 8 the quotient is one smaller and the number is refused.
    if (v > (limit - d) / static_cast<std::uint64_t>(base)) throw ArgumentTypeError("int", "does not fit in 64 bits");
    v = v * static_cast<std::uint64_t>(base) + d;
  }
  // The magnitude 2^63 has no positive signed counterpart to negate, so it is mapped to INT64_MIN
  // directly.
  if (negative) return v == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// Removes one sign at most. In "--5" a "-" is left over, which digit_run() then refuses, and so is
// a space between sign and digits.
std::string_view take_sign(std::string_view t, bool& negative) {
  negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  return t;
}

// Escapes only the quote and the backslash. Control characters pass through unchanged, and
// ArgumentParser::error() escapes those before printing.
std::string quoted(std::string_view s) {
  // The form users know from the tool's messages: 'text', with a quote inside escaped.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// Lets "-5" and "-.5" follow an option as its value. "-inf" does not qualify and reads as an
// option, so it has to be written as --name=-inf.
bool looks_like_negative_number(std::string_view a) {
  return a.size() >= 2 && a[0] == '-' &&
         (std::isdigit(static_cast<unsigned char>(a[1])) ||
          (a[1] == '.' && a.size() >= 3 && std::isdigit(static_cast<unsigned char>(a[2]))));
}

// An argument that names an option (rather than being a value or the subcommand).
bool is_option_like(std::string_view a) { return a.size() >= 2 && a[0] == '-' && !looks_like_negative_number(a); }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::string display_name(const OptionDef& opt) { return join(opt.names, "/"); }

std::string invalid_choice_text(std::string_view value, const std::vector<std::string>& choices) {
  std::vector<std::string> q;
  for (const auto& c : choices) q.push_back(quoted(c));
  return fmt::format("invalid choice: {} (choose from {})", quoted(value), join(q, ", "));
}

// Quotes only strings, so the text '5' and the number 5 stay distinct in the printed result.
std::string value_repr(const record::Value& v) {
  if (std::holds_alternative<std::string>(v)) return quoted(std::get<std::string>(v));
  return record::value_text(v);
}

}  // namespace

// ---- values ----

std::int64_t parse_integer_text(std::string_view text) {
  bool negative = false;
  std::string_view t = take_sign(strip(text), negative);
  int base = 10;
  // Needs two characters, so a lone "0" stays decimal. The sign is already gone, which makes
  // "-0x10" read as -16.
  if (t.size() >= 2 && t[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(t[1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
  }
  if (base != 10) {
    const auto digits = digit_run(t.substr(2), base, true);
    if (!digits) throw ArgumentTypeError("int");
    return accumulate(*digits, base, negative);
  }
  const auto digits = digit_run(t, 10, false);
  if (!digits) throw ArgumentTypeError("int");
  // A decimal number may not begin with 0 unless all its digits are 0 ("010" is refused).
  if ((*digits)[0] == '0' && digits->find_first_not_of('0') != std::string::npos) throw ArgumentTypeError("int");
  return accumulate(*digits, 10, negative);
}

// Has no prefixes and no rule against leading zeros: "010" is 10, and "0x10" is refused because x
// is not a decimal digit.
std::int64_t parse_decimal_text(std::string_view text) {
  bool negative = false;
  const std::string_view t = take_sign(strip(text), negative);
  const auto digits = digit_run(t, 10, false);
  if (!digits) throw ArgumentTypeError("int");
  return accumulate(*digits, 10, negative);
}

double parse_real_text(std::string_view text) {
  bool negative = false;
  std::string_view t = take_sign(strip(text), negative);
  std::string lower;
  for (char c : t) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  // The sign of a nan is dropped, unlike that of an infinity above.
  if (lower == "nan") return std::nan("");
  // digits ["." [digits]] | "." digits, then [e [sign] digits]; "_" only between digits.
  std::string plain = negative ? "-" : "";
  // The number is checked piece by piece and rebuilt in `plain`, because strtod would stop at "_"
  // and would accept forms such as hexadecimal that are not wanted here. "1_0.5e-3" becomes
  // "10.5e-3".
  std::string_view mantissa = t;
  std::string_view exponent;
  const auto e = t.find_first_of("eE");
  if (e != std::string_view::npos) {
    mantissa = t.substr(0, e);
    exponent = t.substr(e + 1);
  }
  const auto dot = mantissa.find('.');
  const std::string_view int_part = dot == std::string_view::npos ? mantissa : mantissa.substr(0, dot);
  const std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  std::optional<std::string> int_digits, frac_digits;
  if (!int_part.empty() && !(int_digits = digit_run(int_part, 10, false))) throw ArgumentTypeError("float");
  if (!frac_part.empty() && !(frac_digits = digit_run(frac_part, 10, false))) throw ArgumentTypeError("float");
  // Either side of the point may be missing, but not both: "5." becomes "5.0" and ".5" becomes
  // "0.5", while "." and "e5" are refused.
  if (!int_digits && !frac_digits) throw ArgumentTypeError("float");
  plain += int_digits.value_or("0") + "." + frac_digits.value_or("0");
  if (e != std::string_view::npos) {
    bool exp_negative = false;
    const auto exp_digits = digit_run(take_sign(exponent, exp_negative), 10, false);
    // An "e" must be followed by digits, so "1e" and "1e+" are refused.
    if (!exp_digits) throw ArgumentTypeError("float");
    plain += (exp_negative ? "e-" : "e") + *exp_digits;
  }
  // A value too large for a double is not refused: "1e999" comes back as infinity.
  return std::strtod(plain.c_str(), nullptr);
}

Conversion convert_integer() {
  return [](std::string_view t) -> record::Value { return parse_integer_text(t); };
}

Conversion convert_decimal() {
  return [](std::string_view t) -> record::Value { return parse_decimal_text(t); };
}

Conversion convert_non_negative_decimal() {
  return [](std::string_view t) -> record::Value {
    // The sign is judged after conversion, so "-0" is accepted as 0. The detail text ends up in
    // brackets after the refused value in the usage error.
    const std::int64_t v = parse_decimal_text(t);
    if (v < 0) throw ArgumentTypeError("int", "must not be negative");
    return v;
  };
}

Conversion convert_real() {
  return [](std::string_view t) -> record::Value { return parse_real_text(t); };
}

Conversion convert_text() {
  // Copies the text, so the stored value does not depend on the argument list staying alive.
  return [](std::string_view t) -> record::Value { return std::string(t); };
}

Conversion convert_choice(std::vector<std::string> choices) {
  return [choices = std::move(choices)](std::string_view t) -> record::Value {
    for (const auto& c : choices) {
      if (c == t) return c;
    }
    // The empty type name tells read_option() to print the detail alone, without the "invalid ...
    // value" wording.
    throw ArgumentTypeError("", invalid_choice_text(t, choices));
  };
}

Conversion convert_enum(const record::EnumInfo& info) {
  // Captures the enum description by reference, and the resulting value points to it too, so
  // `info` must outlive both the conversion and the parsed results.
  return [&info](std::string_view t) -> record::Value {
    const auto* m = info.by_text(t);
    if (!m) throw ArgumentTypeError(std::string(info.name));
    return record::EnumValue{&info, m->value};
  };
}

// ---- parse result ----

void ParsedArgs::set(const std::string& dest, record::Value value) {
  // An existing destination keeps its place when overwritten, so the order set by the defaults
  // survives parsing and shows in str().
  for (auto& [k, v] : values_) {
    if (k == dest) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(dest, std::move(value));
}

std::string ParsedArgs::str() const {
  std::vector<std::string> parts;
  for (const auto& [k, v] : values_) parts.push_back(k + "=" + value_repr(v));
  return "Namespace(" + join(parts, ", ") + ")";
}

// ---- options ----

OptionDef OptionDef::valued(std::vector<std::string> names, std::string dest, Conversion convert) {
  OptionDef s;
  s.names = std::move(names);
  s.dest = std::move(dest);
  s.action = OptionAction::STORE;
  s.convert = std::move(convert);
  return s;
}

OptionDef OptionDef::choice(std::vector<std::string> names, std::string dest, std::vector<std::string> choices) {
  // The list is copied into the conversion first and moved only on the next line; the other order
  // would leave the conversion with nothing to accept.
  OptionDef s = valued(std::move(names), std::move(dest), convert_choice(choices));
  s.choices = std::move(choices);
  return s;
}

OptionDef OptionDef::flag(std::vector<std::string> names, std::string dest, bool stored_value) {
  OptionDef s;
  s.names = std::move(names);
  s.dest = std::move(dest);
  s.action = OptionAction::STORE_CONST;
  s.const_value = stored_value;
  // The default is the opposite of the stored value: a flag that stores false reads as true until
  // it is given.
  s.default_value = !stored_value;
  return s;
}

std::string OptionDef::metavar() const {
  // A list of choices takes precedence over the name and the repeat form. Otherwise dest
  // "log_file" shows as LOG_FILE, or as LOG_FILE [LOG_FILE ...] when several values are allowed.
  if (!choices.empty()) return "{" + join(choices, ",") + "}";
  std::string m;
  for (char c : dest) m.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return one_or_more ? m + " [" + m + " ...]" : m;
}

OptionDef& OptionSet::add_option(OptionDef opt) {
  options_.push_back(std::move(opt));
  // The reference points into a vector, so it is valid only until the next option is added.
  return options_.back();
}

// ---- subcommands ----

ArgumentParser& SubParsers::add_parser(const std::string& name, const std::string& help,
                                       const std::vector<const OptionSet*>& parents) {
  // Each parser sits behind its own pointer, so the returned reference stays valid when more
  // subcommands are added. Its program name includes the subcommand, which is what its usage and
  // error texts then show.
  parsers_.emplace_back(name, std::make_unique<ArgumentParser>(prog_ + " " + name, "", true, parents));
  helps_.emplace_back(name, help);
  return *parsers_.back().second;
}

// Subcommand names must match in full; unlike long options they cannot be shortened. An unknown
// name gives null.
ArgumentParser* SubParsers::find(std::string_view name) const {
  for (const auto& [n, p] : parsers_) {
    if (n == name) return p.get();
  }
  return nullptr;
}

std::vector<std::string> SubParsers::names() const {
  std::vector<std::string> out;
  for (const auto& [n, p] : parsers_) out.push_back(n);
  return out;
}

// ---- parser ----

ArgumentParser::ArgumentParser(std::string prog, std::string description, bool add_help,
                               const std::vector<const OptionSet*>& parents)
    : prog_(std::move(prog)), description_(std::move(description)) {
  if (add_help) {
    OptionDef h;
    h.names = {"-h", "--help"};
    h.dest = "help";
    h.action = OptionAction::HELP;
    h.help = "show this help message and exit";
    options_.push_back(std::move(h));
  }
  // Options are copied in, so anything added to a parent set after this point does not reach this
  // parser.
  for (const OptionSet* p : parents) {
    for (const auto& o : p->options()) options_.push_back(o);
  }
}

OptionDef& ArgumentParser::add_option(OptionDef opt) {
  for (const auto& name : opt.names) {
    // Every spelling is checked, including those from the parents and the built-in -h and --help,
    // because find_exact() stops at the first match and would hide a second one.
    error::ensure(find_exact(name) == nullptr, "conflicting option string: " + name);
  }
  options_.push_back(std::move(opt));
  return options_.back();
}

SubParsers& ArgumentParser::add_subparsers(std::string title, std::string help, std::string dest) {
  error::ensure(subparsers_ == nullptr, "cannot have multiple subparser arguments");
  subparsers_ = std::make_unique<SubParsers>(prog_, std::move(title), std::move(help), std::move(dest));
  return *subparsers_;
}

const OptionDef* ArgumentParser::find_exact(const std::string& name) const {
  for (const auto& o : options_) {
    for (const auto& n : o.names) {
      if (n == name) return &o;
    }
  }
  return nullptr;
}

const OptionDef* ArgumentParser::match_long(const std::string& name) const {
  // An exact name wins before beginnings are compared; otherwise an option "--log" could not be
  // reached next to "--log-debug".
  if (const auto* exact = find_exact(name)) return exact;
  std::vector<const OptionDef*> hits;
  std::vector<std::string> hit_names;
  for (const auto& o : options_) {
    for (const auto& n : o.names) {
      if (n.size() > 2 && n.starts_with("--") && n.starts_with(name)) {
        // Two spellings of one option count as a single hit, so they do not make a shortened name
        // ambiguous. Comparing with the last hit is enough because the names of one option are
        // visited in a row.
        if (hits.empty() || hits.back() != &o) hits.push_back(&o);
        hit_names.push_back(n);
      }
    }
  }
  if (hits.size() > 1) error(fmt::format("ambiguous option: {} could match {}", name, join(hit_names, ", ")));
  return hits.empty() ? nullptr : hits.front();
}

void ArgumentParser::set_defaults(ParsedArgs& result) const {
  for (const auto& o : options_) {
    // Help and version store nothing and get no entry.
    if (o.action == OptionAction::STORE || o.action == OptionAction::STORE_CONST) result.set(o.dest, o.default_value);
  }
  // The empty value means that no subcommand was chosen yet. parse_into() dereferences this entry
  // without a null check, so the defaults must be set before it runs.
  if (subparsers_) result.set(subparsers_->dest(), record::Value{});
}

ParsedArgs ArgumentParser::parse_args(const std::vector<std::string>& args) const {
  ParsedArgs result;
  set_defaults(result);
  // A missing subcommand is not an error here: its destination simply stays empty for the caller
  // to handle.
  parse_into(args, 0, result);
  return result;
}

// Acts on one option read at args[i]; a valued option moves `i` past the values it takes.
void ArgumentParser::read_option(const OptionDef& opt, const std::vector<std::string>& args, std::size_t& i,
                                 const std::optional<std::string>& explicit_value, ParsedArgs& result) const {
  switch (opt.action) {
    case OptionAction::HELP:
      // Acts as soon as it is read, before missing or unknown arguments are reported, so help
      // works even when a required option is absent.
      std::fputs(format_help().c_str(), stdout);
      std::fflush(stdout);
      throw error::SystemExit(0);
    case OptionAction::VERSION: {
      std::string text = opt.version;
      const auto at = text.find("%(prog)s");
      if (at != std::string::npos) text.replace(at, 8, prog_);
      lib::print_line(text);
      throw error::SystemExit(0);
    }
    case OptionAction::STORE_CONST:
      // "--flag=" is refused as well, because an empty text after the "=" still counts as an
      // explicit value.
      if (explicit_value) error(fmt::format("argument {}: ignored explicit argument {}", display_name(opt), quoted(*explicit_value)));
      result.set(opt.dest, opt.const_value);
      break;
    case OptionAction::STORE: {
      std::vector<std::string> texts;
      if (explicit_value) {
        texts.push_back(*explicit_value);
      } else {
        // Without one_or_more the loop stops after one text. `i` is left on the last text taken,
        // and the loop in parse_into() steps past it. For "--count -5 x" the value is -5 and x is
        // read next.
        while (i + 1 < args.size() && !is_option_like(args[i + 1]) && args[i + 1] != "--" &&
               (texts.empty() || opt.one_or_more)) {
          texts.push_back(args[++i]);
        }
      }
      if (texts.empty()) {
        error(fmt::format("argument {}: expected {}", display_name(opt), opt.one_or_more ? "at least one argument" : "one argument"));
      }
      record::Value value;
      // Each text is converted, so a bad one anywhere in the list is an error even though only the
      // last value is stored.
      for (const auto& t : texts) {
        try {
          value = opt.convert(t);
        } catch (const ArgumentTypeError& e) {
          if (e.type_name.empty()) error(fmt::format("argument {}: {}", display_name(opt), e.detail));
          std::string msg = fmt::format("argument {}: invalid {} value: {}", display_name(opt), e.type_name, quoted(t));
          if (!e.detail.empty()) msg += " (" + e.detail + ")";
          error(msg);
        }
      }
      // One value per option in this program's records; a repeated value keeps the last.
      result.set(opt.dest, value);
      break;
    }
  }
}

void ArgumentParser::parse_into(const std::vector<std::string>& args, std::size_t start, ParsedArgs& result) const {
  std::vector<std::string> unknown;
  // Holds destinations, not names, so any option that writes the same destination satisfies a
  // required one.
  std::set<std::string> given;
  bool positional_only = false;
  for (std::size_t i = start; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the first "--" is a marker. Everything after it, a second "--" included, is treated as
    // positional.
    if (!positional_only && a == "--") {
      positional_only = true;
      continue;
    }
    if (!positional_only && is_option_like(a)) {
      std::string name = a;
      std::optional<std::string> explicit_value;
      if (a.starts_with("--")) {
        const auto eq = a.find('=');
        // Splits at the first "=", so "--name=a=b" gives the value "a=b". Short options are not
        // split and are looked up as a whole.
        if (eq != std::string::npos) {
          name = a.substr(0, eq);
          explicit_value = a.substr(eq + 1);
        }
      }
      const OptionDef* opt = name.starts_with("--") ? match_long(name) : find_exact(name);
      if (!opt) {
        unknown.push_back(a);
        continue;
      }
      read_option(*opt, args, i, explicit_value, result);
      given.insert(opt->dest);
      continue;
    }
    if (subparsers_ && std::holds_alternative<std::monostate>(*result.find(subparsers_->dest()))) {
      const ArgumentParser* sub = subparsers_->find(a);
      // error() does not return, so `sub` is not null below.
      if (!sub) error(fmt::format("argument {}: {}", subparsers_->title(), invalid_choice_text(a, subparsers_->names())));
      result.set(subparsers_->dest(), a);
      // The subcommand reads the rest into a result of its own defaults, which then overwrites
      // what this parser read: global options count only after the subcommand's name.
      ParsedArgs sub_result;
      // The subcommand's parser checks its own required and unknown arguments, so those errors
      // appear with its usage text rather than this parser's.
      sub->set_defaults(sub_result);
      sub->parse_into(args, i + 1, sub_result);
      for (const auto& [k, v] : sub_result.values()) result.set(k, v);
      // The subcommand has read everything up to the end. Leaving the loop still runs the checks
      // below for this parser's own options.
      break;
    }
    unknown.push_back(a);
  }
  std::vector<std::string> missing;
  for (const auto& o : options_) {
    if (o.required && !given.contains(o.dest)) missing.push_back(display_name(o));
  }
  // Missing options are reported first; when both kinds of mistake occur, the unknown arguments
  // are not mentioned.
  if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
  if (!unknown.empty()) error("unrecognized arguments: " + join(unknown, " "));
}

namespace {

// Shows the first spelling only, with brackets around whatever may be left out; invocation() below
// lists all spellings for the help text.
std::string usage_part(const OptionDef& o) {
  std::string s = o.names.front();
  if (o.takes_value()) s += " " + o.metavar();
  return o.required ? s : "[" + s + "]";
}

std::string invocation(const OptionDef& o) {
  std::vector<std::string> parts;
  for (const auto& n : o.names) parts.push_back(o.takes_value() ? n + " " + o.metavar() : n);
  return join(parts, ", ");
}

void add_help_line(std::string& out, const std::string& inv, const std::string& help) {
  // Help texts start after 24 characters, with at least two spaces before them. "  -h, --help" has
  // 12 characters and gets 12 spaces; a line longer than 22 puts its help on the next line.
  constexpr std::size_t HELP_COLUMN = 24;
  std::string line = "  " + inv;
  if (help.empty()) {
    out += line + "\n";
  } else if (line.size() + 2 <= HELP_COLUMN) {
    out += line + std::string(HELP_COLUMN - line.size(), ' ') + help + "\n";
  } else {
    out += line + "\n" + std::string(HELP_COLUMN, ' ') + help + "\n";
  }
}

}  // namespace

std::string ArgumentParser::format_usage() const {
  constexpr std::size_t WIDTH = 100;
  const std::string head = "usage: " + prog_;
  std::vector<std::string> parts;
  for (const auto& o : options_) {
    if (!o.hidden) parts.push_back(usage_part(o));
  }
  if (subparsers_) parts.push_back("{" + join(subparsers_->names(), ",") + "} ...");
  std::string out = head;
  std::size_t line_len = out.size();
  const std::string indent(head.size() + 1, ' ');
  for (const auto& p : parts) {
    // The second condition matters for the first part only: line_len then still equals the head,
    // one less than the indent, so that part stays beside the program name however long it is.
    // Later parts wrap once the line would pass 100 characters.
    if (line_len + 1 + p.size() > WIDTH && line_len > indent.size()) {
      out += "\n" + indent + p;
      line_len = indent.size() + p.size();
    } else {
      out += " " + p;
      line_len += 1 + p.size();
    }
  }
  return out + "\n";
}

std::string ArgumentParser::format_help() const {
  std::string out = format_usage();
  if (!description_.empty()) out += "\n" + description_ + "\n";
  out += "\noptions:\n";
  for (const auto& o : options_) {
    if (!o.hidden) add_help_line(out, invocation(o), o.help);
  }
  if (subparsers_) {
    out += "\n" + subparsers_->title() + ":\n";
    add_help_line(out, "{" + join(subparsers_->names(), ",") + "}", subparsers_->help());
    // The two extra spaces set the subcommands below the line that lists their names.
    for (const auto& [name, help] : subparsers_->helps()) add_help_line(out, "  " + name, help);
  }
  return out;
}

void ArgumentParser::error(const std::string& message) const {
  std::fputs(format_usage().c_str(), stderr);
  // The message quotes option values as they were given: a control character in one must not
  // reach the terminal.
  std::fputs(fmt::format("{}: error: {}\n", prog_, lib::escape_controls(message)).c_str(), stderr);
  std::fflush(stderr);
  // Thrown rather than exiting directly, so destructors run on the way up, and the output is
  // flushed before that.
  throw error::SystemExit(2);
}

}  // namespace morvik::app
