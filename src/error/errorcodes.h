// The numeric vocabulary of failure: exit-code constants, error-code bounds, major codes and
// one minor-code enumeration per component.
#pragma once

#include <array>
#include <string_view>

#include "lib/enum_utils.h"

namespace morvik::error {

inline constexpr int SUCCESS_EXIT_CODE = 0;
inline constexpr int MAX_EXPECTED_ERROR_CODE = 999999;
inline constexpr int UNEXPECTED_ERROR_CODE = MAX_EXPECTED_ERROR_CODE + 1;
inline constexpr int KEYBOARD_INTERRUPT_CODE = UNEXPECTED_ERROR_CODE + 1;
inline constexpr int RETRY_ERROR_CODE_BASE = MAX_EXPECTED_ERROR_CODE + 1000001;
inline constexpr int RETRY_SUCCESS = RETRY_ERROR_CODE_BASE + SUCCESS_EXIT_CODE;
inline constexpr int ERROR_CODE_VERSION = 1;
inline constexpr int MAX_MAJOR_ERROR_CODE = 99;
inline constexpr int MAX_MINOR_ERROR_CODE = 999;

enum class MajorErrorCodes : int {
  HCI_STATUS_ERROR = 1,
  SERIAL_IO_ENTRY_ERROR = 2,
  DEVICE_IO_MODULE_ERROR = 3,
  PACKET_MODULE_ERROR = 4,
  HCI_MODULE_ERROR = 5,
  HCI_GATEWAY_ERROR = 6,
  MORVIK_AGENT_ERROR = 7,
  HCI_COMMAND_OPERATION_ERROR = 8,
  XMODEM_OPERATION_ERROR = 9,
};

// Majors of the inner errors: the enumeration, not the value, marks an error as inner.
enum class InnerMajorErrorCodes : int {
  RESET_SUPPORT_ERROR = 1,
  RESET_OPERATION_ERROR = 2,
};

enum class HciStatusErrorCode : int {
  PROG_ERR_INVALID_PARAM = 1,
  PROG_ERR_CHECKSUM_FAIL = 2,
  PROG_ERR_SEND_ERROR = 3,
  PROG_ERR_INSUFFICIENT_MEMORY = 4,
  PROG_ERR_XOR_MISMATCH = 5,
  PROG_ERR_SHA256_MISMATCH = 6,
  PROG_ERR_TIMEOUT = 7,
  PROG_ERR_BUSY = 8,
  PROG_ERR_UNSUPPORTED_SIZE = 9,
  PROG_ERR_MEMORY_ACCESS = 10,
  PROG_ERR_PROTOCOL_VERSION = 11,
  PROG_ERR_BAUDRATE_INVALID = 12,
};

enum class SerialIoEntryErrorCode : int {
  PORT_OPEN_FAILED = 1,
  READ_FAILED = 2,
  WRITE_FAILED = 3,
};

enum class DeviceIoModuleErrorCode : int {
  READ_AUGUMENT_ERROR = 1,
  READ_IMMEDIATE_NO_DATA = 2,
  READ_TIMEOUT = 3,
};

enum class PacketModuleErrorCode : int {
  READ_UNTIL_TIMEOUT = 1,
  WRITE_NOT_ENTIRELY = 2,
};

enum class HciModuleErrorCode : int {
  READ_PACKET_TYPE_MISMATCH = 1,
};

enum class HciGatewayErrorCode : int {
  EVENT_FORMAT_ERROR = 1,
};

enum class MorvikAgentErrorCode : int {
  WAIT_BOOT_EVENT_TIMEOUT = 1,
  PROG_WRITE_DATA_ARG_INVALID = 2,
  PROG_WRITE_UNEXCPECTED_SEQ_ID = 3,
  XOR_RAM_MISMATCH = 4,
  XOR_STORAGE_MISMATCH = 5,
  DUMP_TIMEOUT = 6,
  DUMP_XOR_MISMATCH = 7,
};

enum class MorvikTaskErrorCode : int {
  DUMP_CHECK_SHA256_MISMATCH = 1,
  PROG_FILE_NOT_EXIST = 2,
  PROG_CHECK_SHA256_MISMATCH = 3,
  PROG_ERASE_SIZE_SMALLER_THAN_BINARY_SIZE = 4,
};

enum class XmodemOperationErrorCode : int {
  XMODEM_UPLOAD_TIMEOUT = 1,
  XMODEM_UPLOAD_FAILED = 2,
  XMODEM_GETC_TIMEOUT = 3,
  XMODEM_ASK_VERSION_TIMEOUT = 4,
};

enum class ResetSupportErrorCode : int {
  NORMAL_BOOT_FAILED = 1,
  BBOOT_RESET_FAILED = 2,
  NOT_IMPLEMENTED = 3,
  PORT_OPEN_FAILED = 4,
};

// Has no members: no value converts to it and no error is raised with it.
enum class ResetOperationErrorCode : int {};

// A minor enumeration member compares equal to the integer of its value (and to no other).
template <class E>
  requires std::is_enum_v<E>
constexpr bool operator==(E e, int v) {
  return static_cast<int>(e) == v;
}

}  // namespace morvik::error

namespace morvik {

#define MORVIK_ENUM_M(E, N) EnumMember<error::E>{error::E::N, #N}

template <>
struct EnumTraits<error::MajorErrorCodes> {
  static constexpr std::string_view name = "MajorErrorCodes";
  static constexpr std::array members{
      MORVIK_ENUM_M(MajorErrorCodes, HCI_STATUS_ERROR),
      MORVIK_ENUM_M(MajorErrorCodes, SERIAL_IO_ENTRY_ERROR),
      MORVIK_ENUM_M(MajorErrorCodes, DEVICE_IO_MODULE_ERROR),
      MORVIK_ENUM_M(MajorErrorCodes, PACKET_MODULE_ERROR),
      MORVIK_ENUM_M(MajorErrorCodes, HCI_MODULE_ERROR),
      MORVIK_ENUM_M(MajorErrorCodes, HCI_GATEWAY_ERROR),
      MORVIK_ENUM_M(MajorErrorCodes, MORVIK_AGENT_ERROR),
      MORVIK_ENUM_M(MajorErrorCodes, HCI_COMMAND_OPERATION_ERROR),
      MORVIK_ENUM_M(MajorErrorCodes, XMODEM_OPERATION_ERROR),
  };
};

template <>
struct EnumTraits<error::InnerMajorErrorCodes> {
  static constexpr std::string_view name = "InnerMajorErrorCodes";
  static constexpr std::array members{
      MORVIK_ENUM_M(InnerMajorErrorCodes, RESET_SUPPORT_ERROR),
      MORVIK_ENUM_M(InnerMajorErrorCodes, RESET_OPERATION_ERROR),
  };
};

template <>
struct EnumTraits<error::HciStatusErrorCode> {
  static constexpr std::string_view name = "HciStatusErrorCode";
  static constexpr std::array members{
      MORVIK_ENUM_M(HciStatusErrorCode, PROG_ERR_INVALID_PARAM),
      MORVIK_ENUM_M(HciStatusErrorCode, PROG_ERR_CHECKSUM_FAIL),
      MORVIK_ENUM_M(HciStatusErrorCode, PROG_ERR_SEND_ERROR),
      MORVIK_ENUM_M(HciStatusErrorCode, PROG_ERR_INSUFFICIENT_MEMORY),
      MORVIK_ENUM_M(HciStatusErrorCode, PROG_ERR_XOR_MISMATCH),
      MORVIK_ENUM_M(HciStatusErrorCode, PROG_ERR_SHA256_MISMATCH),
      MORVIK_ENUM_M(HciStatusErrorCode, PROG_ERR_TIMEOUT),
      MORVIK_ENUM_M(HciStatusErrorCode, PROG_ERR_BUSY),
      MORVIK_ENUM_M(HciStatusErrorCode, PROG_ERR_UNSUPPORTED_SIZE),
      MORVIK_ENUM_M(HciStatusErrorCode, PROG_ERR_MEMORY_ACCESS),
      MORVIK_ENUM_M(HciStatusErrorCode, PROG_ERR_PROTOCOL_VERSION),
      MORVIK_ENUM_M(HciStatusErrorCode, PROG_ERR_BAUDRATE_INVALID),
  };
};

template <>
struct EnumTraits<error::SerialIoEntryErrorCode> {
  static constexpr std::string_view name = "SerialIoEntryErrorCode";
  static constexpr std::array members{
      MORVIK_ENUM_M(SerialIoEntryErrorCode, PORT_OPEN_FAILED),
      MORVIK_ENUM_M(SerialIoEntryErrorCode, READ_FAILED),
      MORVIK_ENUM_M(SerialIoEntryErrorCode, WRITE_FAILED),
  };
};

template <>
struct EnumTraits<error::DeviceIoModuleErrorCode> {
  static constexpr std::string_view name = "DeviceIoModuleErrorCode";
  static constexpr std::array members{
      MORVIK_ENUM_M(DeviceIoModuleErrorCode, READ_AUGUMENT_ERROR),
      MORVIK_ENUM_M(DeviceIoModuleErrorCode, READ_IMMEDIATE_NO_DATA),
      MORVIK_ENUM_M(DeviceIoModuleErrorCode, READ_TIMEOUT),
  };
};

template <>
struct EnumTraits<error::PacketModuleErrorCode> {
  static constexpr std::string_view name = "PacketModuleErrorCode";
  static constexpr std::array members{
      MORVIK_ENUM_M(PacketModuleErrorCode, READ_UNTIL_TIMEOUT),
      MORVIK_ENUM_M(PacketModuleErrorCode, WRITE_NOT_ENTIRELY),
  };
};

template <>
struct EnumTraits<error::HciModuleErrorCode> {
  static constexpr std::string_view name = "HciModuleErrorCode";
  static constexpr std::array members{
      MORVIK_ENUM_M(HciModuleErrorCode, READ_PACKET_TYPE_MISMATCH),
  };
};

template <>
struct EnumTraits<error::HciGatewayErrorCode> {
  static constexpr std::string_view name = "HciGatewayErrorCode";
  static constexpr std::array members{
      MORVIK_ENUM_M(HciGatewayErrorCode, EVENT_FORMAT_ERROR),
  };
};

template <>
struct EnumTraits<error::MorvikAgentErrorCode> {
  static constexpr std::string_view name = "MorvikAgentErrorCode";
  static constexpr std::array members{
      MORVIK_ENUM_M(MorvikAgentErrorCode, WAIT_BOOT_EVENT_TIMEOUT),
      MORVIK_ENUM_M(MorvikAgentErrorCode, PROG_WRITE_DATA_ARG_INVALID),
      MORVIK_ENUM_M(MorvikAgentErrorCode, PROG_WRITE_UNEXCPECTED_SEQ_ID),
      MORVIK_ENUM_M(MorvikAgentErrorCode, XOR_RAM_MISMATCH),
      MORVIK_ENUM_M(MorvikAgentErrorCode, XOR_STORAGE_MISMATCH),
      MORVIK_ENUM_M(MorvikAgentErrorCode, DUMP_TIMEOUT),
      MORVIK_ENUM_M(MorvikAgentErrorCode, DUMP_XOR_MISMATCH),
  };
};

template <>
struct EnumTraits<error::MorvikTaskErrorCode> {
  static constexpr std::string_view name = "MorvikTaskErrorCode";
  static constexpr std::array members{
      MORVIK_ENUM_M(MorvikTaskErrorCode, DUMP_CHECK_SHA256_MISMATCH),
      MORVIK_ENUM_M(MorvikTaskErrorCode, PROG_FILE_NOT_EXIST),
      MORVIK_ENUM_M(MorvikTaskErrorCode, PROG_CHECK_SHA256_MISMATCH),
      MORVIK_ENUM_M(MorvikTaskErrorCode, PROG_ERASE_SIZE_SMALLER_THAN_BINARY_SIZE),
  };
};

template <>
struct EnumTraits<error::XmodemOperationErrorCode> {
  static constexpr std::string_view name = "XmodemOperationErrorCode";
  static constexpr std::array members{
      MORVIK_ENUM_M(XmodemOperationErrorCode, XMODEM_UPLOAD_TIMEOUT),
      MORVIK_ENUM_M(XmodemOperationErrorCode, XMODEM_UPLOAD_FAILED),
      MORVIK_ENUM_M(XmodemOperationErrorCode, XMODEM_GETC_TIMEOUT),
      MORVIK_ENUM_M(XmodemOperationErrorCode, XMODEM_ASK_VERSION_TIMEOUT),
  };
};

template <>
struct EnumTraits<error::ResetSupportErrorCode> {
  static constexpr std::string_view name = "ResetSupportErrorCode";
  static constexpr std::array members{
      MORVIK_ENUM_M(ResetSupportErrorCode, NORMAL_BOOT_FAILED),
      MORVIK_ENUM_M(ResetSupportErrorCode, BBOOT_RESET_FAILED),
      MORVIK_ENUM_M(ResetSupportErrorCode, NOT_IMPLEMENTED),
      MORVIK_ENUM_M(ResetSupportErrorCode, PORT_OPEN_FAILED),
  };
};

template <>
struct EnumTraits<error::ResetOperationErrorCode> {
  static constexpr std::string_view name = "ResetOperationErrorCode";
  static constexpr std::array<EnumMember<error::ResetOperationErrorCode>, 0> members{};
};

#undef MORVIK_ENUM_M

}  // namespace morvik
