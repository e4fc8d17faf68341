#include "app/subcommand_table.h"

namespace morvik::app {

// One line per subcommand, in the order of the help listing:
//   subcommand<ContextRecord, TaskClass>("name", "TaskClass"),
SubcommandTable product_subcommands() {
  return {
      // prog_bin, prog_qvr, dump_bin
      // qvr_append_flash_bin, qvr_append_flash_erase, qvr_append_rram_bin, qvr_append_rram_erase
      // qvr_show, qvr_export
      // diagno_tput, diagno_latency
  };
}

}  // namespace morvik::app
