#include "app/subcommand_table.h"

#include "task/archive_tasks.h"

namespace morvik::app {

// One line per subcommand, in the order of the help listing:
//   subcommand<ContextRecord, TaskClass>("name", "TaskClass"),
SubcommandTable product_subcommands() {
  using namespace morvik::task;
  return {
      // prog_bin, prog_qvr, dump_bin
      subcommand<TaskQvrAppendFlashBinContext, TaskQvrAppendFlashBin>("qvr_append_flash_bin", "TaskQvrAppendFlashBin"),
      subcommand<TaskQvrAppendFlashEraseContext, TaskQvrAppendFlashErase>("qvr_append_flash_erase",
                                                                          "TaskQvrAppendFlashErase"),
      subcommand<TaskQvrAppendRramBinContext, TaskQvrAppendRramBin>("qvr_append_rram_bin", "TaskQvrAppendRramBin"),
      subcommand<TaskQvrAppendRramEraseContext, TaskQvrAppendRramErase>("qvr_append_rram_erase",
                                                                        "TaskQvrAppendRramErase"),
      subcommand<TaskQvrShowContext, TaskQvrShow>("qvr_show", "TaskQvrShow"),
      subcommand<TaskExportQvrFilesContext, TaskExportQvrFiles>("qvr_export", "TaskExportQvrFiles"),
      // diagno_tput, diagno_latency
  };
}

}  // namespace morvik::app
