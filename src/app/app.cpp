/*
 * Turns a command line into one subcommand's task, runs it with retries and returns an exit code.
 * run() drives the other methods in a fixed order, and they hand results on through the App's
 * members: parse_args() fills args, setup_argument() copies what it needs from there into plain
 * members, and the logger, the session title and run_task() read those. args has to be set before
 * setup_argument(), and context and task_type before run_task(); error::ensure checks this. A
 * ZorvaneError from any step ends in run(), which logs it and takes its code as the exit code.
 */
#include "app/app.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/version.h"
#include "deviceio/polling_thread_base.h"
#include "error/errorcodes.h"
#include "error/zorvane_error.h"
#include "logger/handler/async_file_handler.h"
#include "logger/log_session.h"
#include "logger/logging.h"
#include "lib/text_utils.h"

namespace morvik::app {

namespace {

// The logger is looked up on the first call and the reference is kept for later ones.
logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("app");
  return l;
}

using logger::handler::LogCompressorType;

// The --log-compress choices, in the order help lists them.
constexpr std::array<std::pair<std::string_view, LogCompressorType>, 3> LOG_COMPRESS_CHOICES = {{
    {"zstd", LogCompressorType::ZSTD},
    {"7z", LogCompressorType::SEVEN_ZIP},
    {"none", LogCompressorType::NONE},
}};

// The global options, shared by the main parser and every subcommand's parser. Six of them are
// listed only in engineer mode.
std::unique_ptr<OptionSet> make_basic_parser(bool is_engineer_mode) {
  auto set = std::make_unique<OptionSet>();
  const bool hidden = !is_engineer_mode;
  OptionDef version;
  version.names = {"--version"};
  version.dest = "version";
  version.action = OptionAction::VERSION;
  // fmt replaces only the braces, so %(prog)s stays in the text for the parser to fill in.
  version.version = fmt::format("%(prog)s {}", VERSION);
  version.help = "show program's version number and exit";
  set->add_option(std::move(version));
  set->add_option(OptionDef::flag({"--log-debug", "-v"}, "log_debug", true).with_help("Enable debug logging"));
  std::vector<std::string> compress_choices;
  // The choices come from the same table that setup_argument() searches, so a new entry there is
  // both accepted and mapped.
  for (const auto& [text, type] : LOG_COMPRESS_CHOICES) compress_choices.emplace_back(text);
  set->add_option(OptionDef::choice({"--log-compress"}, "log_compress", std::move(compress_choices))
                      .with_default(std::string("zstd"))
                      .with_help("Compress log files"));
  // Giving the switch stores false under the name setup_argument() reads; it turns deletion off.
  set->add_option(OptionDef::flag({"--no-del-log"}, "is_del_log_after_compress", false)
                      .with_help("Do not delete log file after compress")
                      .with_hidden(hidden));
  set->add_option(OptionDef::valued({"--raw-debug-serial"}, "raw_debug_serial", convert_text())
                      .with_default(std::string())
                      .with_help("Serial port for HCI raw data output")
                      .with_hidden(hidden));
  set->add_option(OptionDef::valued({"--raw-debug-baudrate"}, "raw_debug_baudrate", convert_decimal())
                      .with_default(std::int64_t{115200})
                      .with_help("Baudrate for HCI raw data output")
                      .with_hidden(hidden));
  set->add_option(OptionDef::valued({"--raw-debug-tcp-port"}, "raw_debug_tcp_port", convert_decimal())
                      .with_default(std::int64_t{0})
                      .with_help("TCP port for HCI raw data output")
                      .with_hidden(hidden));
  // A negative count would make no attempt at all and report success: refused as a usage error.
  set->add_option(OptionDef::valued({"--max-full-process-retry-times"}, "max_full_process_retry_times",
                                     convert_non_negative_decimal())
                      .with_default(DEFAULT_MAX_RETRY_TIMES)
                      .with_help("Max retry times for full process")
                      .with_hidden(hidden));
  set->add_option(OptionDef::flag({"--return-retry-error-code"}, "return_retry_error_code", true)
                      .with_help("Error code returned by the retry group")
                      .with_hidden(hidden));
  return set;
}

}  // namespace

App::App(std::vector<std::string> argv, SubcommandTable subcommands, std::string prog)
    : argv_(std::move(argv)), subcommands_(std::move(subcommands)), prog_(std::move(prog)) {}

void App::parse_args() {
  // Works on a copy, because the engineer switch is cut out below and argv_ should keep the
  // arguments as given.
  std::vector<std::string> argv = argv_;
  // Only the first occurrence is taken: a second one stays and is refused by the parser.
  const auto engineer = std::find(argv.begin(), argv.end(), ENGINEER_MODE_SWITCH);
  const bool is_engineer_mode = engineer != argv.end();
  if (is_engineer_mode) argv.erase(engineer);

  // Kept in a member because the main parser and each subcommand get only a raw pointer to this
  // set; it has to stay alive while they parse.
  basic_parser_ = make_basic_parser(is_engineer_mode);
  parser_ = std::make_unique<ArgumentParser>(prog_, "Morvik host application", true,
                                             std::vector<const OptionSet*>{basic_parser_.get()});
  SubParsers& sub_parsers = parser_->add_subparsers("task", "Task to execute", CLI_COMMAND_FIELD);
  sub_parser_helper.set_sub_parser(sub_parsers);
  for (const auto& s : subcommands_) {
    // Passing the global set here too lets its options be given after the subcommand's name as
    // well as before it.
    sub_parser_helper.add_subcommand_class(s.name, *s.context_type, s.task,
                                           ArgumentSubParserHelper::_default_arg_name_formatter, is_engineer_mode,
                                           {"", {basic_parser_.get()}});
  }
  args = parser_->parse_args(argv);
}

void App::setup_argument() {
  error::ensure(args.has_value());
  // Each value is copied only if it is present with the expected type; otherwise the member keeps
  // what it had.
  if (const auto* c = args->get_if<std::string>("log_compress")) {
    for (const auto& [text, type] : LOG_COMPRESS_CHOICES) {
      if (*c == text) log_compress = type;
    }
  }
  if (const auto* v = args->get_if<bool>("is_del_log_after_compress")) is_del_log_after_compress = *v;
  if (args->contains(CLI_COMMAND_FIELD)) {
    const auto* name = args->get_if<std::string>(CLI_COMMAND_FIELD);
    // A command field without a string value gives an empty name, which start_logging_session()
    // turns into "no_task".
    subcommand = name ? *name : "";
  }
  if (const auto* v = args->get_if<std::string>("serial")) serial = *v;
  if (const auto* v = args->get_if<std::int64_t>("max_full_process_retry_times")) max_retry_times = *v;
  if (const auto* v = args->get_if<bool>("return_retry_error_code")) is_return_retry_error_code = *v;
}

void App::configure_logger() {
  // run() calls this before the session is started, so both settings are in place by then.
  logger::handler::AsyncFileHandler::set_compressor_type(log_compress);
  logger::handler::AsyncFileHandler::set_del_log_after_compress(is_del_log_after_compress);
}

void App::start_logging_session() {
  const std::string name = subcommand.empty() ? "no_task" : subcommand;
  // Without a serial the process ID takes its place: a subcommand "flash" in process 812 gives
  // "flash_PID812", and with serial "A1" it gives "flash_A1".
  const std::string title = serial.empty() ? fmt::format("{}_PID{}", name, ::getpid()) : fmt::format("{}_{}", name, serial);
  logger::start_new_session(title);
}

void App::generate_task_type_context() {
  error::ensure(args.has_value());
  // The helper is given the parsed arguments first, ahead of being asked for the context and task
  // type that belong to them.
  sub_parser_helper.set_parsed_args(*args);
  context = sub_parser_helper.get_subcommand_context();
  // A pointer to what the helper returns, not a copy, so sub_parser_helper must outlive its use in
  // run_task().
  task_type = &sub_parser_helper.get_subcommand_task_type();
}

void App::run_task() {
  error::ensure(args.has_value() && context && task_type != nullptr);
  // Counts attempts started, not retries; run() reads it afterwards to see whether there was a
  // retry.
  test_times = 0;
  // The run's ports, kept from a failed attempt into the next: no other run takes them between.
  std::vector<platform::SerialPortLock> held_ports;
  // Written without max_retry_times + 1, which would overflow for the largest count.
  while (test_times <= max_retry_times) {
    ++test_times;
    // The first attempt logs into the session already open; the second opens "retry_2".
    if (test_times > 1) logger::start_retry_session(fmt::format("retry_{}", test_times));
    std::unique_ptr<TaskObject> task;
    try {
      // Each attempt gets a new task built from the same context, with no second parsing. make()
      // is inside the try, so its failure counts as an attempt and leaves task null, which the
      // handler allows for.
      task = task_type->make(context);
      task->run();
      return;
    } catch (const error::ZorvaneError& e) {
      // A failed attempt's task (its ports, its workers) is gone before the next attempt builds
      // its own; only its hold on the ports stays (or an earlier attempt's, if it took none).
      if (auto ports = task ? task->held_ports() : std::vector<platform::SerialPortLock>{}; !ports.empty()) {
        held_ports = std::move(ports);
      }
      task.reset();
      // With max_retry_times 2, failures of attempts 1 and 2 pass this test and are retried;
      // attempt 3 gives 3 <= 2 and its error is rethrown. With 0 the first failure is final.
      // Exceptions other than ZorvaneError are not retried.
      if (test_times <= max_retry_times) {
        log().warning("Task failed: {}, then retry", e.str());
        continue;
      }
      throw;
    }
  }
}

int App::run() {
  int exit_code = error::SUCCESS_EXIT_CODE;
  // Polling threads must not outlive the run, however it ends.
  struct StopPollingThreads {
    // A destructor does this so that it also happens on a normal return and when an exception
    // run() does not catch unwinds through it.
    ~StopPollingThreads() { deviceio::PollingThreadBase::is_need_all_polling_thread_stopped.store(true); }
  } stop_polling_threads;
  try {
    parse_args();
    setup_argument();
    configure_logger();
    start_logging_session();
    // Control characters in the arguments are escaped so they cannot break up the log line.
    log().debug("Args: {}", lib::escape_controls(args->str()));
    generate_task_type_context();
    run_task();
  } catch (const error::ZorvaneError& e) {
    log().error("Task failed: {}", e.str());
    exit_code = e.error_code();
  }
  // Only a run with at least two attempts is shifted: a failure with code 107003 after retries
  // returns RETRY_SUCCESS + 107003, and a success on attempt 2 returns RETRY_SUCCESS +
  // SUCCESS_EXIT_CODE. A single attempt keeps its plain code.
  if (is_return_retry_error_code && test_times > 1) {
    exit_code = error::RETRY_SUCCESS + exit_code;
    log().info("Repath error code: {}", exit_code);
  }
  return exit_code;
}

}  // namespace morvik::app
