// The application object: builds the command line (global options and one subcommand per task),
// parses it, applies the global options to the log files, opens the run's log session, builds the
// chosen task's context record and runs the task with whole-process retries. run() returns the
// exit code.
//   App app(args_without_program_name);
//   int code = app.run();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/arg_parser.h"
#include "app/argument_sub_parser_helper.h"
#include "app/subcommand_table.h"
#include "logger/handler/log_compressor.h"
#include "record/record.h"

namespace morvik::app {

inline constexpr const char* CLI_COMMAND_FIELD = "cmd_task_name";
inline constexpr std::int64_t DEFAULT_MAX_RETRY_TIMES = 1;
inline constexpr const char* ENGINEER_MODE_SWITCH = "--engineer-mode";

class App {
 public:
  // `argv`: the arguments without the program's name; `prog`: the name shown by help and version.
  explicit App(std::vector<std::string> argv, SubcommandTable subcommands = product_subcommands(),
               std::string prog = "morvikhost");

  int run();

  // The steps of run(), in order.
  void parse_args();
  void setup_argument();
  void configure_logger();
  void start_logging_session();
  void generate_task_type_context();
  void run_task();

  ArgumentSubParserHelper sub_parser_helper;
  std::optional<ParsedArgs> args;
  logger::handler::LogCompressorType log_compress = logger::handler::LogCompressorType::ZSTD;
  bool is_del_log_after_compress = true;
  std::string subcommand;
  std::string serial;
  record::AnyRecord context;
  const TaskType* task_type = nullptr;
  std::int64_t max_retry_times = DEFAULT_MAX_RETRY_TIMES;
  bool is_return_retry_error_code = false;
  std::int64_t test_times = 0;

 private:
  std::vector<std::string> argv_;
  SubcommandTable subcommands_;
  std::string prog_;
  std::unique_ptr<OptionSet> basic_parser_;
  std::unique_ptr<ArgumentParser> parser_;
};

}  // namespace morvik::app
