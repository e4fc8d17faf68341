// Subcommand options generated from context records: one option per field of the record type,
// named "--" and the field name with "_" turned into "-", with the description as help and the
// default as default (no default: required). True/false fields become flags ("--no-<name>" when
// they default to true); engineer-mode fields are left out of the help unless engineer mode is on.
// After parsing, the chosen subcommand's record is built from the parse result.
//   ArgumentSubParserHelper helper;
//   helper.set_sub_parser(parser.add_subparsers("task", "Task to execute", "cmd_task_name"));
//   helper.add_subcommand_class("qvr_show", TaskQvrShowContext::type(),
//                               task_type<TaskQvrShow, TaskQvrShowContext>("TaskQvrShow"));
//   helper.set_parsed_args(parser.parse_args(args));
//   record::AnyRecord context = helper.get_subcommand_context();
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/arg_parser.h"
#include "app/subcommand_table.h"
#include "app/task_type.h"
#include "record/record.h"

namespace morvik::app {

class ArgumentSubParserHelper {
 public:
  using ArgNameFormatter = std::function<std::string(std::string_view)>;

  // Further settings of a subcommand parser.
  struct SubcommandSettings {
    std::string help;
    std::vector<const OptionSet*> parents;
  };

  ArgumentSubParserHelper() = default;

  void set_sub_parser(SubParsers& sub_parser);
  // Registers a subcommand and returns its parser. The value error "Bool field <name> must have
  // default" is raised here for a true/false field without default.
  ArgumentParser& add_subcommand_class(const std::string& name, const record::RecordType& context_cls,
                                       TaskType task_cls, const ArgNameFormatter& arg_name_formater = _default_arg_name_formatter,
                                       bool is_engineer_mode = false, const SubcommandSettings& settings = {});
  template <record::Record Context, class Task>
  ArgumentParser& add_subcommand_class(const std::string& name, std::string task_name, bool is_engineer_mode = false,
                                       const SubcommandSettings& settings = {}) {
    return add_subcommand_class(name, Context::type(), task_type<Task, Context>(std::move(task_name)),
                                _default_arg_name_formatter, is_engineer_mode, settings);
  }

  void set_parsed_args(ParsedArgs args);
  // A new record of the chosen subcommand's type, built from every entry of the parse result
  // (entries that are no fields are ignored).
  record::AnyRecord get_subcommand_context() const;
  const TaskType& get_subcommand_task_type() const;

  const std::optional<ParsedArgs>& parsed_args() const { return parsed_args_; }
  const std::string& subcommand() const { return subcommand_; }
  const std::string& sub_command_name_field() const { return sub_command_name_field_; }

  // Adds the option of one field to `parser`.
  static void _add_one_field(const record::FieldInfo& field, ArgumentParser& parser,
                             const ArgNameFormatter& arg_name_formater = _default_arg_name_formatter,
                             bool is_engineer_mode = false);
  // The value type of a declared type, without its no-value choice, and whether it is a sequence.
  // Records hold no sequences, so the second member is always false.
  static std::pair<record::FieldType, bool> _resolve_concrete_type(const record::FieldType& tp);
  static std::string _default_arg_name_formatter(std::string_view name);

 private:
  // The registered subcommand named by the parse result, or null.
  const Subcommand* chosen() const;
  // The chosen name as error texts show it: "None" when the parse result names none.
  std::string shown_subcommand() const { return subcommand_given_ ? subcommand_ : "None"; }

  SubParsers* sub_parser_ = nullptr;
  std::string sub_command_name_field_;
  SubcommandTable subcommands_;
  std::optional<ParsedArgs> parsed_args_;
  std::string subcommand_;
  bool subcommand_given_ = false;
};

}  // namespace morvik::app
