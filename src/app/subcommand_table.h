// The subcommands of the program, in the order of the help listing. Adding a task is one line in
// product_subcommands():
//   subcommand<TaskQvrShowContext, TaskQvrShow>("qvr_show", "TaskQvrShow"),
#pragma once

#include <string>
#include <vector>

#include "app/task_type.h"
#include "record/record.h"

namespace morvik::app {

struct Subcommand {
  std::string name;
  const record::RecordType* context_type = nullptr;
  TaskType task;
};

using SubcommandTable = std::vector<Subcommand>;

template <record::Record Context, class Task>
Subcommand subcommand(std::string name, std::string task_name) {
  return Subcommand{std::move(name), &Context::type(), task_type<Task, Context>(std::move(task_name))};
}

// The product's subcommands.
SubcommandTable product_subcommands();

}  // namespace morvik::app
