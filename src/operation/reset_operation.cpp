/*
 * Brings the chip into boot mode or a normal boot by handing the work to one reset support, which
 * the constructor picks by name and the operation then owns. The boot source in the context
 * decides which of the two resets runs. When no support was built, both resets only log the state
 * the device must already be in. Errors from a support pass through uncaught, so the success line
 * is logged only after the support's call has returned.
 */
#include "operation/reset_operation.h"

#include <fmt/format.h>

#include "error/plain_errors.h"
#include "logger/logging.h"
#include "reset_support/jlinkob_reset_support.h"
#include "reset_support/rts_reset_support.h"

namespace morvik::operation {

namespace {

logging::Logger& logger() {
  static logging::Logger& l = logging::get_logger("Task.TaskOperation.reset_operation");
  return l;
}

}  // namespace

ResetOperation::ResetOperation(InitContext ctx) : ctx_(std::move(ctx)) {
  // Refers to the member, because ctx has already been moved from here.
  const std::string& name = ctx_.reset_support;
  // Leaves reset_support_ null, which the other methods test before using it.
  if (name == "none") return;
  if (name == "jlinkob") {
    reset_support_ = std::make_unique<reset_support::JlinkobResetSupport>(ctx_.jlink_sn);
  } else if (name == "rts") {
    reset_support_ = std::make_unique<reset_support::RtsResetSupport>(ctx_.reset_serial);
  } else {
    throw error::ValueError("Unknown reset support: " + name);
  }
}

void ResetOperation::execute_reset_phase() {
  switch (ctx_.morvik_mode) {
    case MorvikBootSource::RAM:
      logger().info("Executing RAM mode reset phase");
      reset_to_bboot_mode();
      break;
    case MorvikBootSource::RRAM:
      logger().info("Executing RRAM mode reset phase");
      reset_to_normal_mode();
      break;
  }
}

void ResetOperation::reset_to_bboot_mode() {
  if (!reset_support_) {
    logger().info("Please ensure device is in bboot mode");
    return;
  }
  logger().info("Resetting device to bboot mode...");
  reset_support_->reset_bboot_mode();
  logger().info("Device reset to bboot mode successfully");
}

void ResetOperation::reset_to_normal_mode() {
  if (!reset_support_) {
    logger().info("Please ensure device is in normal mode");
    return;
  }
  logger().info("Resetting device to normal mode...");
  reset_support_->reset_normal_boot();
  logger().info("Device reset to normal mode successfully");
}

void ResetOperation::module_stop() {
  if (reset_support_) reset_support_->module_stop();
}

}  // namespace morvik::operation
