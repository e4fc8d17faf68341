// What the application needs of a task class: build it from its context record, then run it.
//
// Task classes stay plain (no common base): a constructor that takes the context record and a
// run() without arguments (a device task also has held_ports()). TaskType wraps one so the
// application can hold any of them:
//   TaskType t = task_type<TaskQvrShow, TaskQvrShowContext>("TaskQvrShow");
//   auto task = t.make(context);  // context: an AnyRecord of TaskQvrShowContext
//   task->run();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/serial_port.h"
#include "record/record.h"

namespace morvik::app {

class TaskObject {
 public:
  virtual ~TaskObject() = default;
  virtual void run() = 0;
  // The serial ports the task holds for its run (a device task's, once its bring-up took them);
  // the application keeps them from a failed attempt into the next.
  virtual std::vector<platform::SerialPortLock> held_ports() const { return {}; }
};

struct TaskType {
  std::string name;
  // Builds a new task object from the context record, which the application owns for the whole
  // run (a task may fill in a value for later attempts).
  std::function<std::unique_ptr<TaskObject>(record::AnyRecord& context)> make;
};

template <class Task, record::Record Context>
TaskType task_type(std::string name) {
  struct Holder final : TaskObject {
    explicit Holder(Context& ctx) : task(ctx) {}
    void run() override { task.run(); }
    std::vector<platform::SerialPortLock> held_ports() const override {
      if constexpr (requires { task.held_ports(); }) {
        return task.held_ports();
      } else {
        return {};
      }
    }
    Task task;
  };
  return TaskType{std::move(name), [](record::AnyRecord& context) -> std::unique_ptr<TaskObject> {
                    return std::make_unique<Holder>(context.as<Context>());
                  }};
}

}  // namespace morvik::app
