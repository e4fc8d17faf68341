#include "app/subcommand_table.h"

#include "task/task_diagno.h"
#include "task/task_dump_bin_file.h"
#include "task/task_program_bin_file.h"
#include "task/task_program_qvr_file.h"

namespace morvik::app {

// One line per subcommand, in the order of the help listing:
//   subcommand<ContextRecord, TaskClass>("name", "TaskClass"),
SubcommandTable product_subcommands() {
  return {
      subcommand<task::TaskProgramBinFileContext, task::TaskProgramBinFile>("prog_bin", "TaskProgramBinFile"),
      subcommand<task::TaskProgramQvrFileContext, task::TaskProgramQvrFile>("prog_qvr", "TaskProgramQvrFile"),
      subcommand<task::TaskDumpBinFileContext, task::TaskDumpBinFile>("dump_bin", "TaskDumpBinFile"),
      // qvr_append_flash_bin, qvr_append_flash_erase, qvr_append_rram_bin, qvr_append_rram_erase
      // qvr_show, qvr_export
      subcommand<task::TaskDiagnoTputContext, task::TaskDiagnoTput>("diagno_tput", "TaskDiagnoTput"),
      subcommand<task::TaskDiagnoLatencyContext, task::TaskDiagnoLatency>("diagno_latency", "TaskDiagnoLatency"),
  };
}

}  // namespace morvik::app
