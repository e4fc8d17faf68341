#include "app/subcommand_table.h"

namespace morvik::app {

SubcommandTable product_subcommands() {
  return {
      // Device tasks, in this order: prog_bin, prog_qvr, dump_bin.
      // Archive tasks.
      // Diagnostics tasks, in this order: diagno_tput, diagno_latency.
  };
}

}  // namespace morvik::app
