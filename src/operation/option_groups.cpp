/*
 * Turns the option groups of a device task into the records the operations take, and describes the
 * same options as field tables. Each conversion fills a new record and checks no values; one of
 * them, the non-const upload conversion of the connection group, also writes to its own group.
 * Derived groups name their parents, so the parents' fields are merged into their tables. An
 * option therefore lives in several places that must stay in step: the member, its table entry
 * and, where an operation needs it, the copying line.
 */
#include "operation/option_groups.h"

namespace morvik::operation {

using record::engineer_mode;
using record::RecordBuilder;
using record::RecordType;
using record::required;

// ---- upload group ----

XmodemOperationInitContext TaskXmodemContextBase::to_xmodem_init_context() const {
  // The new record starts with its own defaults. A copying line left out here would not fail to
  // compile; the operation would quietly run with the default, for example 10000 ms, in place of
  // the given timeout.
  XmodemOperationInitContext c;
  c.xmodem_serial = xmodem_serial;
  c.ram_image = ram_image;
  c.xmodem_128 = xmodem_128;
  c.upload_first_action = upload_first_action;
  c.wait_time_before_upload_ms = wait_time_before_upload_ms;
  c.upload_timeout_ms = upload_timeout_ms;
  c.check_join_timeout_ms = check_join_timeout_ms;
  return c;
}

const RecordType& TaskXmodemContextBase::type() {
  using Self = TaskXmodemContextBase;
  // Built on the first call, once even when several threads call together, and kept until the
  // program ends, so callers may hold the reference. No defaults are passed here: they come from
  // the member initializers, and `required` marks a field that has none to fall back on.
  static const RecordType t =
      RecordBuilder<Self>("TaskXmodemContextBase")
          .field("xmodem_serial", &Self::xmodem_serial, required, "Serial port for morvik communication")
          .field("ram_image", &Self::ram_image, "Path to morvik binary file")
          .field("xmodem_128", &Self::xmodem_128, "Use XMODEM128 instead of XMODEM1k", engineer_mode)
          .field("upload_first_action", &Self::upload_first_action, "First action to perform after xmodem upload",
                 engineer_mode)
          .field("wait_time_before_upload_ms", &Self::wait_time_before_upload_ms,
                 "Wait time before upload in milliseconds", engineer_mode, record::in_milliseconds)
          .field("upload_timeout_ms", &Self::upload_timeout_ms, "Timeout for xmodem upload in milliseconds",
                 engineer_mode, record::in_milliseconds)
          .field("check_join_timeout_ms", &Self::check_join_timeout_ms, "Timeout for join check in milliseconds",
                 engineer_mode, record::in_milliseconds)
          .build();
  return t;
}

// ---- connection group ----

XmodemOperationInitContext TaskMorvikContextBase::to_xmodem_init_context() {
  // The port must be filled in before the base conversion, which copies it. With serial
  // "/dev/ttyUSB0" and no upload port, both end up as "/dev/ttyUSB0". From then on the upload port
  // is no longer empty, so a later change of `serial` does not reach it.
  if (xmodem_serial.empty()) xmodem_serial = serial;
  // The qualified name picks the base version; an unqualified call would find this method again
  // and recurse.
  return TaskXmodemContextBase::to_xmodem_init_context();
}

XmodemOperationInitContext TaskMorvikContextBase::to_xmodem_init_context() const {
  XmodemOperationInitContext c = TaskXmodemContextBase::to_xmodem_init_context();
  // The record cannot be changed here, so the fallback is applied to the copy. If both ports are
  // empty, the result stays empty.
  if (c.xmodem_serial.empty()) c.xmodem_serial = serial;
  return c;
}

MorvikOperationInitContext TaskMorvikContextBase::to_morvik_init_context() const {
  MorvikOperationInitContext c;
  c.morvik_serial = serial;
  c.morvik_init_baudrate = morvik_init_baudrate;
  return c;
}

const RecordType& TaskMorvikContextBase::type() {
  using Self = TaskMorvikContextBase;
  // Naming xmodem_serial again adds no second member: it is the inherited one with a new entry.
  // Leaving out `required` makes it optional from this group on, which the port fallback depends
  // on.
  static const RecordType t =
      RecordBuilder<Self>("TaskMorvikContextBase")
          .parents<TaskXmodemContextBase>()
          .field("serial", &Self::serial, required, "Serial port for morvik communication")
          .field("morvik_init_baudrate", &Self::morvik_init_baudrate, "Initial baudrate for morvik communication",
                 engineer_mode)
          .field("xmodem_serial", &Self::xmodem_serial, "Serial port for XModem communication", engineer_mode)
          .build();
  return t;
}

// ---- baud-rate group ----

ChangeBaudrateContext TaskFuncChangeBaudrateContextBase::to_change_baudrate_context() const {
  ChangeBaudrateContext c;
  c.baudrate = baudrate;
  c.delay_us = change_baudrate_delay_us;
  return c;
}

const RecordType& TaskFuncChangeBaudrateContextBase::type() {
  using Self = TaskFuncChangeBaudrateContextBase;
  static const RecordType t =
      RecordBuilder<Self>("TaskFuncChangeBaudrateContextBase")
          .field("baudrate", &Self::baudrate, "Baudrate for morvik communication")
          .field("change_baudrate_delay_us", &Self::change_baudrate_delay_us,
                 "Delay in microseconds after baudrate change", engineer_mode, record::in_microseconds)
          .build();
  return t;
}

// ---- programming group ----

ProgramBinaryContextBase TaskProgramContextBase::to_program_binary_context_base(std::int64_t target_address) const {
  // The address is a parameter because it is not an option of this group; one context can serve
  // several images at different addresses.
  ProgramBinaryContextBase c;
  c.target_address = target_address;
  c.check_ram_xor = check_ram_xor;
  c.check_rram_xor = check_rram_xor;
  // The option is phrased as a skip so that its default, false, leaves the check switched on.
  c.check_program_sha256 = !skip_check_sha256;
  c.count_group_packets = count_group_packets;
  // Copied without comparing it with the group size. The defaults 16 and 15 name the last index of
  // a group counted from 0.
  c.group_index_check_rsp = group_index_check_rsp;
  c.skip_send_ff_packets = skip_send_ff_packets;
  return c;
}

const RecordType& TaskProgramContextBase::type() {
  using Self = TaskProgramContextBase;
  // Fields merge from the last parent listed to the first: baud-rate fields, then upload and
  // connection fields, then the ones below. Swapping the parents would reorder the merged table.
  static const RecordType t =
      RecordBuilder<Self>("TaskProgramContextBase")
          .parents<TaskMorvikContextBase, TaskFuncChangeBaudrateContextBase>()
          .field("check_ram_xor", &Self::check_ram_xor, "Enable RAM block XOR verification", engineer_mode)
          .field("check_rram_xor", &Self::check_rram_xor, "Enable RRAM block XOR verification", engineer_mode)
          .field("skip_check_sha256", &Self::skip_check_sha256, "Disable SHA256 verification")
          .field("skip_send_ff_packets", &Self::skip_send_ff_packets, "Skip send all 0xFF packets", engineer_mode)
          .field("count_group_packets", &Self::count_group_packets, "Count of group packets", engineer_mode)
          .field("group_index_check_rsp", &Self::group_index_check_rsp, "Group index for response checking",
                 engineer_mode)
          .field("erase_timeout", &Self::erase_timeout, "Timeout for erase operation", record::in_seconds)
          .build();
  return t;
}

// ---- reset group ----

ResetOperationInitContext TaskResetSupportContextBase::to_reset_operation_init_context() const {
  ResetOperationInitContext c;
  // The name is passed on as text, so an unknown one goes through here unnoticed.
  c.reset_support = reset_support;
  c.morvik_mode = morvik_mode;
  c.jlink_sn = jlink_sn;
  c.reset_serial = reset_serial;
  return c;
}

const RecordType& TaskResetSupportContextBase::type() {
  using Self = TaskResetSupportContextBase;
  // No field is required, so a task can be started without any reset option.
  static const RecordType t =
      RecordBuilder<Self>("TaskResetSupportContextBase")
          .field("reset_support", &Self::reset_support, "Reset support implementation (jlinkob, rts)", engineer_mode)
          .field("morvik_mode", &Self::morvik_mode, "Morvik mode (ram, rram)", engineer_mode)
          .field("jlink_sn", &Self::jlink_sn, "J-Link serial number (for jlinkob reset support)", engineer_mode)
          .field("reset_serial", &Self::reset_serial, "Serial port for RTS reset support", engineer_mode)
          .build();
  return t;
}

}  // namespace morvik::operation
