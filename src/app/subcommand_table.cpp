/*
 * Fills the table that ties each subcommand's command-line name to the record type its options are
 * read into and to a factory that later builds its task from that record. Building the table
 * constructs no task.
 */
#include "app/subcommand_table.h"

#include "task/archive_tasks.h"
#include "task/task_diagno.h"
#include "task/task_dump_bin_file.h"
#include "task/task_program_bin_file.h"
#include "task/task_program_qvr_file.h"

namespace morvik::app {

// One line per subcommand, in the order of the help listing:
//   subcommand<ContextRecord, TaskClass>("name", "TaskClass"),
SubcommandTable product_subcommands() {
  using namespace morvik::task;
  // Each call returns a new table. The factory builds the task from a reference to the context
  // record, so a row whose task class cannot take that record does not compile. The quoted names
  // are plain text that the compiler does not compare with the classes, so keep them in step by
  // hand.
  return {
      subcommand<TaskProgramBinFileContext, TaskProgramBinFile>("prog_bin", "TaskProgramBinFile"),
      subcommand<TaskProgramQvrFileContext, TaskProgramQvrFile>("prog_qvr", "TaskProgramQvrFile"),
      subcommand<TaskDumpBinFileContext, TaskDumpBinFile>("dump_bin", "TaskDumpBinFile"),
      subcommand<TaskQvrAppendFlashBinContext, TaskQvrAppendFlashBin>("qvr_append_flash_bin", "TaskQvrAppendFlashBin"),
      subcommand<TaskQvrAppendFlashEraseContext, TaskQvrAppendFlashErase>("qvr_append_flash_erase",
                                                                          "TaskQvrAppendFlashErase"),
      subcommand<TaskQvrAppendRramBinContext, TaskQvrAppendRramBin>("qvr_append_rram_bin", "TaskQvrAppendRramBin"),
      subcommand<TaskQvrAppendRramEraseContext, TaskQvrAppendRramErase>("qvr_append_rram_erase",
                                                                        "TaskQvrAppendRramErase"),
      subcommand<TaskQvrShowContext, TaskQvrShow>("qvr_show", "TaskQvrShow"),
      subcommand<TaskExportQvrFilesContext, TaskExportQvrFiles>("qvr_export", "TaskExportQvrFiles"),
      subcommand<TaskDiagnoTputContext, TaskDiagnoTput>("diagno_tput", "TaskDiagnoTput"),
      subcommand<TaskDiagnoLatencyContext, TaskDiagnoLatency>("diagno_latency", "TaskDiagnoLatency"),
  };
}

}  // namespace morvik::app
