// The program's error family: ZorvaneError and one class per component.
#pragma once

#include <exception>
#include <string>

#include "error/errorcodes.h"

namespace morvik::error {

// version * 100000 + major * 1000 + minor, plus UNEXPECTED_ERROR_CODE for inner errors.
// Checks no range.
int cal_error_code(int minor_error_code, int major_error_code = 0, bool is_inner_error = false,
                   int error_code_version = ERROR_CODE_VERSION);

class ZorvaneError : public std::exception {
 public:
  ZorvaneError(std::string message, MajorErrorCodes major_error_code, int minor_error_code = 0);
  ZorvaneError(std::string message, InnerMajorErrorCodes major_error_code, int minor_error_code = 0);

  // The composed number, computed on each read.
  int error_code() const { return cal_error_code(minor_error_code, major_error_code, is_inner_error); }

  // String form: "[Error #<code>] <message>", or the message alone when the minor code is 0.
  const char* what() const noexcept override { return text_.c_str(); }
  std::string str() const { return text_; }
  // Debug form: ClassName(message='...', error_code=N).
  std::string repr() const;
  virtual const char* class_name() const noexcept { return "ZorvaneError"; }

  std::string message;
  int major_error_code = 0;
  int minor_error_code = 0;
  bool is_inner_error = false;

 private:
  void init(int major, int minor, bool inner);
  std::string text_;
};

#define MORVIK_COMPONENT_ERROR(Class, Major, Reason)                                   \
  class Class : public ZorvaneError {                                                 \
   public:                                                                            \
    Class(std::string message, Reason error_code)                                     \
        : ZorvaneError(std::move(message), Major, static_cast<int>(error_code)) {}    \
    const char* class_name() const noexcept override { return #Class; }               \
  };

MORVIK_COMPONENT_ERROR(HciStatusError, MajorErrorCodes::HCI_STATUS_ERROR, HciStatusErrorCode)
MORVIK_COMPONENT_ERROR(SerialIoEntryError, MajorErrorCodes::SERIAL_IO_ENTRY_ERROR, SerialIoEntryErrorCode)
MORVIK_COMPONENT_ERROR(DeviceIoModuleError, MajorErrorCodes::DEVICE_IO_MODULE_ERROR, DeviceIoModuleErrorCode)
MORVIK_COMPONENT_ERROR(PacketModuleError, MajorErrorCodes::PACKET_MODULE_ERROR, PacketModuleErrorCode)
MORVIK_COMPONENT_ERROR(HciModuleError, MajorErrorCodes::HCI_MODULE_ERROR, HciModuleErrorCode)
MORVIK_COMPONENT_ERROR(HciGatewayError, MajorErrorCodes::HCI_GATEWAY_ERROR, HciGatewayErrorCode)
MORVIK_COMPONENT_ERROR(MorvikAgentError, MajorErrorCodes::MORVIK_AGENT_ERROR, MorvikAgentErrorCode)
MORVIK_COMPONENT_ERROR(MorvikTaskError, MajorErrorCodes::HCI_COMMAND_OPERATION_ERROR, MorvikTaskErrorCode)
MORVIK_COMPONENT_ERROR(XmodemOperationError, MajorErrorCodes::XMODEM_OPERATION_ERROR, XmodemOperationErrorCode)
MORVIK_COMPONENT_ERROR(ResetSupportError, InnerMajorErrorCodes::RESET_SUPPORT_ERROR, ResetSupportErrorCode)
MORVIK_COMPONENT_ERROR(ResetOperationError, InnerMajorErrorCodes::RESET_OPERATION_ERROR, ResetOperationErrorCode)

#undef MORVIK_COMPONENT_ERROR

// The name an error report shows for any exception: the family's class name, a plain kind's
// name, "OSError" for a system error (file-system errors included), "MemoryError" for a failed
// allocation, else "Exception".
std::string exception_kind(const std::exception& e);
// The text an error report shows: the string form for the family, "Cannot allocate memory" for a
// failed allocation, what() otherwise.
std::string exception_text(const std::exception& e);

}  // namespace morvik::error
