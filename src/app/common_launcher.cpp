#include "app/common_launcher.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/app.h"
#include "error/errorcodes.h"
#include "error/plain_errors.h"
#include "error/zorvane_error.h"
#include "lib/interrupt.h"
#include "lib/text_utils.h"
#include "logger/log_session.h"
#include "logger/logging.h"

namespace morvik::app {

namespace {

constexpr const char* INTERRUPTED_TEXT = "Interrupted by user (Ctrl+C)";

void print_stderr(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Logs one of the launcher's mapping lines; a failing log call must not stop the final step.
template <class F>
void log_safely(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// Closes the logs and makes the fail copy. A failure here must not turn a run into a success,
// and a Ctrl+C here must not be lost: both change the code (Ctrl+C always wins).
int finish_logs(logging::Logger& log, int exit_code) {
  bool interrupted = false;
  // Runs one closing step: a Ctrl+C in it is noted, any other failure reported.
  const auto run_step = [&](auto step) {
    try {
      step();
    } catch (const error::KeyboardInterrupt&) {
      interrupted = true;
    } catch (const std::exception& e) {
      print_stderr("Unexpected error: " + error::exception_text(e));
      if (exit_code == error::SUCCESS_EXIT_CODE) exit_code = error::UNEXPECTED_ERROR_CODE;
    }
  };
  // A Ctrl+C that nothing has noticed yet (it came after the run's last wait) ends the run as an
  // interrupt; it is taken here so that it cannot break off the closing of the logs half-way.
  if (lib::interrupt_pending()) {
    lib::clear_interrupt();
    exit_code = error::KEYBOARD_INTERRUPT_CODE;
    log_safely([&] { log.warning("{}", INTERRUPTED_TEXT); });
  }
  run_step([] { logger::close_all_handler(); });
  if (interrupted || lib::interrupt_pending()) {
    lib::clear_interrupt();
    print_stderr(INTERRUPTED_TEXT);
    exit_code = error::KEYBOARD_INTERRUPT_CODE;
  }
  if (exit_code != error::SUCCESS_EXIT_CODE) {
    run_step([&] { logger::copy_fail_log_to_fail_folder(exit_code); });
    if (interrupted || lib::interrupt_pending()) {
      lib::clear_interrupt();
      if (exit_code != error::KEYBOARD_INTERRUPT_CODE) print_stderr(INTERRUPTED_TEXT);
      exit_code = error::KEYBOARD_INTERRUPT_CODE;
    }
  }
  return exit_code;
}

void display_exit_code(int exit_code) {
  if (std::getenv("DISPLAY_EXIT_CODE") == nullptr) return;
  if (exit_code == error::SUCCESS_EXIT_CODE) {
    lib::print_line("Exit code: 0");
  } else {
    print_stderr(fmt::format("\x1b[91mExit code: {}\x1b[0m", exit_code));
  }
}

}  // namespace

void install_launcher_signal_handlers() {
  lib::set_main_thread();
  lib::install_interrupt_handler();
  // Past a file-size limit a write must fail with EFBIG and be reported like any write error,
  // not end the process without a word and leave its temporary files behind.
  std::signal(SIGXFSZ, SIG_IGN);
  // Started with SIGCHLD ignored, the kernel would reap our children itself and every child's
  // exit code would read as 0.
  std::signal(SIGCHLD, SIG_DFL);
}

int run_launcher(const std::vector<std::string>& args, const SubcommandTable& subcommands, const std::string& prog) {
  logging::Logger& log = logging::get_logger("common_launcher");
  int exit_code = error::SUCCESS_EXIT_CODE;
  bool is_setup_logger = false;
  try {
    logger::setup_config();
    is_setup_logger = true;
    App app(args, subcommands, prog);
    exit_code = app.run();
  } catch (const error::SystemExit& e) {
    exit_code = e.code;
    if (e.code != 0) {
      log_safely([&] {
        const logging::ExceptionInfo info{"SystemExit", std::to_string(e.code)};
        log.log(logging::DEBUG, &info, "System exit: {}", e.code);
      });
    }
  } catch (const error::KeyboardInterrupt&) {
    log_safely([&] { log.warning("{}", INTERRUPTED_TEXT); });
    exit_code = error::KEYBOARD_INTERRUPT_CODE;
  } catch (const std::exception& e) {
    const std::string text = error::exception_text(e);
    log_safely([&] { log.exception("Unexpected error: {}", text); });
    exit_code = error::UNEXPECTED_ERROR_CODE;
  } catch (...) {
    log_safely([&] { log.exception("Unexpected error: {}", "unknown exception"); });
    exit_code = error::UNEXPECTED_ERROR_CODE;
  }
  if (is_setup_logger) exit_code = finish_logs(log, exit_code);
  display_exit_code(exit_code);
  return exit_code;
}

int process_exit_status(int exit_code) {
  const int low = exit_code & 0xFF;
  return (exit_code != 0 && low == 0) ? 1 : low;
}

void launch_app(int argc, char** argv) {
  install_launcher_signal_handlers();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Shown in usage, help and error lines: a name from the command line like any other.
  std::string prog = argc > 0 ? lib::escape_controls(std::filesystem::path(argv[0]).filename().string()) : "morvikhost";
  if (prog.empty()) prog = "morvikhost";
  const int exit_code = run_launcher(args, product_subcommands(), prog);
  std::exit(process_exit_status(exit_code));
}

}  // namespace morvik::app
