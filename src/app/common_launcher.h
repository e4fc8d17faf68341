// The process entry: installs the Ctrl+C handler, sets up logging, runs the application and turns
// every way a run can end into one exit code; then closes the logs, copies the logs of a failed
// run to logs/tool_fail/<code>/, prints the code when DISPLAY_EXIT_CODE is set and ends the
// process.
//   int main(int argc, char** argv) {
//     morvik::platform::open_null_on_closed_standard_streams();
//     morvik::app::launch_app(argc, argv);
//   }
#pragma once

#include <string>
#include <vector>

#include "app/subcommand_table.h"

namespace morvik::app {

// Installs the interrupt handler (Ctrl+C) for the calling thread, the main thread, and sets
// SIGCHLD to its default, whatever the starter left it at.
void install_launcher_signal_handlers();

// Everything launch_app does except ending the process; returns the full exit code.
// `args` holds the arguments without the program's name.
int run_launcher(const std::vector<std::string>& args, const SubcommandTable& subcommands = product_subcommands(),
                 const std::string& prog = "morvikhost");

// The status a POSIX process can report for a full exit code: its low 8 bits, except that a
// non-zero code whose low 8 bits are zero becomes 1 so that a failure never looks like success.
int process_exit_status(int exit_code);

[[noreturn]] void launch_app(int argc, char** argv);

}  // namespace morvik::app
