/*
 * Turns the fields of record types into command-line options, and the parse result back into a
 * record. A SubParsers must be set before subcommands are added; each addition creates a parser,
 * gives it the options and stores the record type and task in a table. Once parsed arguments are
 * handed over, the chosen name selects the table entry that both getters use. Each option stores
 * its value under the unchanged field name, which is how validate can match values to fields.
 */
#include "app/argument_sub_parser_helper.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "lib/clock_time.h"
#include "logger/logging.h"

namespace morvik::app {

namespace {

logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("argument_sub_parser_helper");
  return l;
}

// True/false fields do not come here, as _add_one_field makes flags of them first. A kind without
// a conversion throws while options are being registered, before user text is read.
Conversion conversion_for(const record::FieldType& t) {
  switch (t.kind) {
    case record::ValueKind::INTEGER: return convert_integer();
    case record::ValueKind::REAL: return convert_real();
    case record::ValueKind::ENUM: return convert_enum(*t.enum_info);
    case record::ValueKind::TEXT: return convert_text();
    default: break;
  }
  throw error::TypeError(fmt::format("No command-line form for a field of type {}", t.name()));
}

// The time units of time fields: how to tell that a whole count of the unit fits the clock, and
// the unit in seconds for real values.
struct TimeUnitInfo {
  std::string_view unit;
  // A whole count is tested as a duration of its own unit, with no detour through double, which
  // cannot hold every integer above 2^53.
  bool (*clock_holds_count)(std::int64_t count);
  double seconds;
};
constexpr TimeUnitInfo TIME_UNITS[] = {
    {"s", [](std::int64_t n) { return lib::clock_holds(std::chrono::seconds(n)); }, 1.0},
    {"ms", [](std::int64_t n) { return lib::clock_holds(std::chrono::milliseconds(n)); }, 1e-3},
    {"us", [](std::int64_t n) { return lib::clock_holds(std::chrono::microseconds(n)); }, 1e-6},
};

// A time field's option refuses, as a usage error, what no wait could last: NaN, infinity and
// values beyond the clock. Later conversions saturate, but a run must not start on such a value.
Conversion time_checked(Conversion convert, const record::FieldInfo& field) {
  const std::string unit = field.time_unit();
  // Without a time unit the plain conversion is kept, so such a real field may still be NaN or
  // infinite.
  if (unit.empty()) return convert;
  const TimeUnitInfo* info = nullptr;
  for (const auto& u : TIME_UNITS) {
    if (u.unit == unit) info = &u;
  }
  if (!info) throw error::ValueError(fmt::format("Unknown time unit {} of field {}", unit, field.name));
  // The closure outlives this call. It may keep info because that points into TIME_UNITS, which
  // has static storage.
  return [convert = std::move(convert), info](std::string_view text) -> record::Value {
    record::Value v = convert(text);
    // The check follows the type the conversion returned. With "ms", 9223372036854 passes, while
    // 9223372036855 would be 9223372036855000000 ns, more than 2^63 - 1.
    if (const auto* count = std::get_if<std::int64_t>(&v); count && !info->clock_holds_count(*count)) {
      throw ArgumentTypeError("int", "not a time the clock can count");
    }
    // A real is brought to seconds first: 1500.0 with "ms" is tested as 1.5. NaN and infinity
    // survive the multiplication and are refused.
    if (const auto* real = std::get_if<double>(&v); real && !lib::clock_holds(*real * info->seconds)) {
      throw ArgumentTypeError("float", "not a time the clock can count");
    }
    return v;
  };
}

}  // namespace

std::string ArgumentSubParserHelper::_default_arg_name_formatter(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::pair<record::FieldType, bool> ArgumentSubParserHelper::_resolve_concrete_type(const record::FieldType& tp) {
  record::FieldType t = tp;
  t.optional = false;
  return {t, false};
}

void ArgumentSubParserHelper::set_sub_parser(SubParsers& sub_parser) {
  // Only a pointer is kept, so the SubParsers must stay alive while subcommands are added. The
  // name field is copied for the lookup after parsing.
  sub_parser_ = &sub_parser;
  sub_command_name_field_ = sub_parser.dest();
}

ArgumentParser& ArgumentSubParserHelper::add_subcommand_class(const std::string& name,
                                                              const record::RecordType& context_cls, TaskType task_cls,
                                                              const ArgNameFormatter& arg_name_formater,
                                                              bool is_engineer_mode,
                                                              const SubcommandSettings& settings) {
  error::ensure(sub_parser_ != nullptr);
  ArgumentParser& parser = sub_parser_->add_parser(name, settings.help, settings.parents);
  for (const auto& field : context_cls.fields()) _add_one_field(field, parser, arg_name_formater, is_engineer_mode);
  // Reached only when every field was accepted, since _add_one_field can throw. The table holds
  // the address of context_cls, so the record type must outlive this helper.
  subcommands_.push_back(Subcommand{name, &context_cls, std::move(task_cls)});
  return parser;
}

// Returns null both when no subcommand was given and when the name is not registered. If a name
// was registered twice, the first entry wins.
const Subcommand* ArgumentSubParserHelper::chosen() const {
  if (!subcommand_given_) return nullptr;
  for (const auto& s : subcommands_) {
    if (s.name == subcommand_) return &s;
  }
  return nullptr;
}

void ArgumentSubParserHelper::_add_one_field(const record::FieldInfo& field, ArgumentParser& parser,
                                             const ArgNameFormatter& arg_name_formater, bool is_engineer_mode) {
  // A hidden field gets no option at all, whereas hide_help below only drops the option from the
  // help and still lets it be used.
  if (field.hidden()) return;
  const bool hide_help = !is_engineer_mode && field.engineer_mode();
  const auto [type, is_sequence] = _resolve_concrete_type(field.type);
  // A default of "no value" counts as no default.
  const bool has_default = field.has_default() && !std::holds_alternative<std::monostate>(field.default_value);
  const std::string option_name = arg_name_formater(field.name);
  OptionDef opt;
  if (type.kind == record::ValueKind::BOOL) {
    if (!has_default) throw error::ValueError(fmt::format("Bool field {} must have default", field.name));
    // A flag can only switch away from its default, so the default decides both name and stored
    // value: skip_ff = true gives --no-skip-ff storing false, fast = false gives --fast storing
    // true.
    const bool default_true = std::get<bool>(field.default_value);
    opt = OptionDef::flag({default_true ? "--no-" + option_name : "--" + option_name}, field.name, !default_true);
  } else {
    opt = OptionDef::valued({"--" + option_name}, field.name, time_checked(conversion_for(type), field));
    opt.one_or_more = is_sequence;
    if (has_default) {
      log().debug("Adding arg: {} default={}", option_name, record::value_text(field.default_value));
      opt.default_value = field.default_value;
    } else {
      log().debug("Adding arg: {} required", option_name);
      opt.required = true;
    }
  }
  opt.help = field.description;
  opt.hidden = hide_help;
  parser.add_option(std::move(opt));
}

void ArgumentSubParserHelper::set_parsed_args(ParsedArgs args) {
  // Stored before the checks, so parsed_args() holds the result even when this method throws.
  parsed_args_ = std::move(args);
  const record::Value* name = parsed_args_->find(sub_command_name_field_);
  if (!name) {
    throw error::ValueError(fmt::format("Subcommand name field {} not found in parsed args", sub_command_name_field_));
  }
  const auto* text = std::get_if<std::string>(name);
  // An entry that is not a string, such as the empty value of a command line without a subcommand,
  // counts as not given. Both members must be set before chosen() and shown_subcommand() read
  // them.
  subcommand_given_ = text != nullptr;
  subcommand_ = text ? *text : "";
  if (!chosen()) throw error::ValueError(fmt::format("Subcommand {} not found in context map", shown_subcommand()));
  log().info("Subcommand: {}", subcommand_);
}

record::AnyRecord ArgumentSubParserHelper::get_subcommand_context() const {
  if (!parsed_args_) throw error::ValueError("Parsed args not set, call set_parsed_args first");
  const Subcommand* s = chosen();
  if (!s) throw error::ValueError(fmt::format("Subcommand {} not found in context map", shown_subcommand()));
  // Field ranges are checked here and not by the parser: -1 for an unsigned 32-bit field parses,
  // then fails here with a ValueError.
  return s->context_type->validate(parsed_args_->values());
}

const TaskType& ArgumentSubParserHelper::get_subcommand_task_type() const {
  if (!parsed_args_) throw error::ValueError("Parsed args not set, call set_parsed_args first");
  const Subcommand* s = chosen();
  if (!s) throw error::ValueError(fmt::format("Subcommand {} not found in task map", shown_subcommand()));
  // The reference points into the subcommand table, so it must not be kept longer than this
  // helper.
  return s->task;
}

}  // namespace morvik::app
