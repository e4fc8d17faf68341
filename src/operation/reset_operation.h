// The first step of every device task: bring the chip into the state from which the loader can
// be reached, through the reset support chosen on the command line.
//
//   ResetOperation reset(task_ctx.to_reset_operation_init_context());  // "rts" opens its port here
//   reset.execute_reset_phase();   // RAM: into boot mode; RRAM: a normal boot
//   ...
//   reset.module_stop();           // releases the support (the RTS port closes)
//
// Without a support ("none") it only logs which state the device must already be in.
#pragma once

#include <memory>

#include "operation/operation_contexts.h"
#include "reset_support/reset_support_base.h"

namespace morvik::operation {

class ResetOperation {
 public:
  using InitContext = ResetOperationInitContext;

  // Builds the support named by ctx.reset_support ("none", "jlinkob" or "rts", exact text);
  // ValueError "Unknown reset support: <value>" for anything else. The RTS support opens its
  // port here (ResetSupportError PORT_OPEN_FAILED when it cannot).
  explicit ResetOperation(InitContext ctx);

  void execute_reset_phase();
  // Calls the support's module_stop; nothing without a support.
  void module_stop();

  const InitContext& ctx() const { return ctx_; }
  // The support, or none for "none"; owned by the operation.
  reset_support::ResetSupportBase* reset_support() const { return reset_support_.get(); }

 private:
  void reset_to_bboot_mode();
  void reset_to_normal_mode();

  InitContext ctx_;
  std::unique_ptr<reset_support::ResetSupportBase> reset_support_;
};

}  // namespace morvik::operation
