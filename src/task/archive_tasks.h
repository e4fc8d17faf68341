// The six archive subcommands: four that append one command to an archive and write it to an
// output path, one that logs an archive's description and one that exports its payloads. They
// touch no device; every failure (unreadable file, bytes that are no archive, a bad append value)
// is outside the program's error family, so it is never retried.
//   TaskQvrShow task(TaskQvrShowContext{...});
//   task.run();
#pragma once

#include <cstdint>
#include <string>

#include "record/multi_parent_record.h"
#include "record/record.h"

namespace morvik::task {

struct TaskQvrAppendFlashBinContext : record::MultiPydanticInheritBase {
  std::string input_qvr_path;
  std::string output_qvr_path;
  std::string bin_path;
  std::int64_t address = 0;
  std::int64_t erasing_region_size = 0;
  std::string extra_info;
  static const record::RecordType& type();
};

struct TaskQvrAppendFlashEraseContext : record::MultiPydanticInheritBase {
  std::string input_qvr_path;
  std::string output_qvr_path;
  std::int64_t address = 0;
  std::int64_t size = 0;
  static const record::RecordType& type();
};

struct TaskQvrAppendRramBinContext : record::MultiPydanticInheritBase {
  std::string input_qvr_path;
  std::string output_qvr_path;
  std::string bin_path;
  std::int64_t address = 0;
  std::string extra_info;
  static const record::RecordType& type();
};

struct TaskQvrAppendRramEraseContext : record::MultiPydanticInheritBase {
  std::string input_qvr_path;
  std::string output_qvr_path;
  std::int64_t address = 0;
  std::int64_t size = 0;
  static const record::RecordType& type();
};

struct TaskQvrShowContext : record::MultiPydanticInheritBase {
  std::string qvr_path;
  static const record::RecordType& type();
};

struct TaskExportQvrFilesContext : record::MultiPydanticInheritBase {
  std::string qvr_path;
  std::string export_dir;
  static const record::RecordType& type();
};

class TaskQvrAppendFlashBin {
 public:
  explicit TaskQvrAppendFlashBin(const TaskQvrAppendFlashBinContext& ctx) : ctx(ctx) {}
  void run();
  TaskQvrAppendFlashBinContext ctx;
};

class TaskQvrAppendFlashErase {
 public:
  explicit TaskQvrAppendFlashErase(const TaskQvrAppendFlashEraseContext& ctx) : ctx(ctx) {}
  void run();
  TaskQvrAppendFlashEraseContext ctx;
};

class TaskQvrAppendRramBin {
 public:
  explicit TaskQvrAppendRramBin(const TaskQvrAppendRramBinContext& ctx) : ctx(ctx) {}
  void run();
  TaskQvrAppendRramBinContext ctx;
};

class TaskQvrAppendRramErase {
 public:
  explicit TaskQvrAppendRramErase(const TaskQvrAppendRramEraseContext& ctx) : ctx(ctx) {}
  void run();
  TaskQvrAppendRramEraseContext ctx;
};

class TaskQvrShow {
 public:
  explicit TaskQvrShow(const TaskQvrShowContext& ctx) : ctx(ctx) {}
  void run();
  TaskQvrShowContext ctx;
};

class TaskExportQvrFiles {
 public:
  explicit TaskExportQvrFiles(const TaskExportQvrFilesContext& ctx) : ctx(ctx) {}
  void run();
  TaskExportQvrFilesContext ctx;
};

}  // namespace morvik::task
