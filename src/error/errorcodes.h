// The numeric vocabulary of failure: exit-code constants, error-code bounds, major codes and
// one minor-code enumeration per component.
//
// Each enumeration is written once, as a list of (member, value) pairs; the enumeration itself and
// its name table (EnumTraits, for "N is not a valid Name" and the members' names) are both made
// from that list.
#pragma once

#include <array>
#include <string_view>

#include "error/enum_utils.h"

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

// clang-format off
#define MORVIK_MAJOR_ERROR_CODES(M) \
  M(HCI_STATUS_ERROR, 1) \
  M(SERIAL_IO_ENTRY_ERROR, 2) \
  M(DEVICE_IO_MODULE_ERROR, 3) \
  M(PACKET_MODULE_ERROR, 4) \
  M(HCI_MODULE_ERROR, 5) \
  M(HCI_GATEWAY_ERROR, 6) \
  M(MORVIK_AGENT_ERROR, 7) \
  M(HCI_COMMAND_OPERATION_ERROR, 8) \
  M(XMODEM_OPERATION_ERROR, 9)

// Majors of the inner errors: the enumeration, not the value, marks an error as inner.
#define MORVIK_INNER_MAJOR_ERROR_CODES(M) \
  M(RESET_SUPPORT_ERROR, 1) \
  M(RESET_OPERATION_ERROR, 2)

#define MORVIK_HCI_STATUS_ERROR_CODE(M) \
  M(PROG_ERR_INVALID_PARAM, 1) \
  M(PROG_ERR_CHECKSUM_FAIL, 2) \
  M(PROG_ERR_SEND_ERROR, 3) \
  M(PROG_ERR_INSUFFICIENT_MEMORY, 4) \
  M(PROG_ERR_XOR_MISMATCH, 5) \
  M(PROG_ERR_SHA256_MISMATCH, 6) \
  M(PROG_ERR_TIMEOUT, 7) \
  M(PROG_ERR_BUSY, 8) \
  M(PROG_ERR_UNSUPPORTED_SIZE, 9) \
  M(PROG_ERR_MEMORY_ACCESS, 10) \
  M(PROG_ERR_PROTOCOL_VERSION, 11) \
  M(PROG_ERR_BAUDRATE_INVALID, 12)

#define MORVIK_SERIAL_IO_ENTRY_ERROR_CODE(M) \
  M(PORT_OPEN_FAILED, 1) \
  M(READ_FAILED, 2) \
  M(WRITE_FAILED, 3)

#define MORVIK_DEVICE_IO_MODULE_ERROR_CODE(M) \
  M(READ_AUGUMENT_ERROR, 1) \
  M(READ_IMMEDIATE_NO_DATA, 2) \
  M(READ_TIMEOUT, 3)

#define MORVIK_PACKET_MODULE_ERROR_CODE(M) \
  M(READ_UNTIL_TIMEOUT, 1) \
  M(WRITE_NOT_ENTIRELY, 2)

#define MORVIK_HCI_MODULE_ERROR_CODE(M) \
  M(READ_PACKET_TYPE_MISMATCH, 1)

#define MORVIK_HCI_GATEWAY_ERROR_CODE(M) \
  M(EVENT_FORMAT_ERROR, 1)

#define MORVIK_MORVIK_AGENT_ERROR_CODE(M) \
  M(WAIT_BOOT_EVENT_TIMEOUT, 1) \
  M(PROG_WRITE_DATA_ARG_INVALID, 2) \
  M(PROG_WRITE_UNEXCPECTED_SEQ_ID, 3) \
  M(XOR_RAM_MISMATCH, 4) \
  M(XOR_STORAGE_MISMATCH, 5) \
  M(DUMP_TIMEOUT, 6) \
  M(DUMP_XOR_MISMATCH, 7)

#define MORVIK_MORVIK_TASK_ERROR_CODE(M) \
  M(DUMP_CHECK_SHA256_MISMATCH, 1) \
  M(PROG_FILE_NOT_EXIST, 2) \
  M(PROG_CHECK_SHA256_MISMATCH, 3) \
  M(PROG_ERASE_SIZE_SMALLER_THAN_BINARY_SIZE, 4)

#define MORVIK_XMODEM_OPERATION_ERROR_CODE(M) \
  M(XMODEM_UPLOAD_TIMEOUT, 1) \
  M(XMODEM_UPLOAD_FAILED, 2) \
  M(XMODEM_GETC_TIMEOUT, 3) \
  M(XMODEM_ASK_VERSION_TIMEOUT, 4)

#define MORVIK_RESET_SUPPORT_ERROR_CODE(M) \
  M(NORMAL_BOOT_FAILED, 1) \
  M(BBOOT_RESET_FAILED, 2) \
  M(NOT_IMPLEMENTED, 3) \
  M(PORT_OPEN_FAILED, 4)

#define MORVIK_ERROR_ENUMERATIONS(E) \
  E(MajorErrorCodes, MORVIK_MAJOR_ERROR_CODES) \
  E(InnerMajorErrorCodes, MORVIK_INNER_MAJOR_ERROR_CODES) \
  E(HciStatusErrorCode, MORVIK_HCI_STATUS_ERROR_CODE) \
  E(SerialIoEntryErrorCode, MORVIK_SERIAL_IO_ENTRY_ERROR_CODE) \
  E(DeviceIoModuleErrorCode, MORVIK_DEVICE_IO_MODULE_ERROR_CODE) \
  E(PacketModuleErrorCode, MORVIK_PACKET_MODULE_ERROR_CODE) \
  E(HciModuleErrorCode, MORVIK_HCI_MODULE_ERROR_CODE) \
  E(HciGatewayErrorCode, MORVIK_HCI_GATEWAY_ERROR_CODE) \
  E(MorvikAgentErrorCode, MORVIK_MORVIK_AGENT_ERROR_CODE) \
  E(MorvikTaskErrorCode, MORVIK_MORVIK_TASK_ERROR_CODE) \
  E(XmodemOperationErrorCode, MORVIK_XMODEM_OPERATION_ERROR_CODE) \
  E(ResetSupportErrorCode, MORVIK_RESET_SUPPORT_ERROR_CODE)
// clang-format on

#define MORVIK_ENUM_MEMBER(member, value) member = value,
#define MORVIK_DECLARE_ENUM(Enum, LIST) enum class Enum : int { LIST(MORVIK_ENUM_MEMBER) };
MORVIK_ERROR_ENUMERATIONS(MORVIK_DECLARE_ENUM)
#undef MORVIK_DECLARE_ENUM
#undef MORVIK_ENUM_MEMBER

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

#define MORVIK_TRAITS_MEMBER(member, value) EnumMember<E>{E::member, #member},
#define MORVIK_DECLARE_TRAITS(Enum, LIST)                             \
  template <>                                                         \
  struct EnumTraits<error::Enum> {                                    \
    using E = error::Enum;                                            \
    static constexpr std::string_view name = #Enum;                   \
    static constexpr std::array members{LIST(MORVIK_TRAITS_MEMBER)}; \
  };
MORVIK_ERROR_ENUMERATIONS(MORVIK_DECLARE_TRAITS)
#undef MORVIK_DECLARE_TRAITS
#undef MORVIK_TRAITS_MEMBER

#undef MORVIK_MAJOR_ERROR_CODES
#undef MORVIK_INNER_MAJOR_ERROR_CODES
#undef MORVIK_HCI_STATUS_ERROR_CODE
#undef MORVIK_SERIAL_IO_ENTRY_ERROR_CODE
#undef MORVIK_DEVICE_IO_MODULE_ERROR_CODE
#undef MORVIK_PACKET_MODULE_ERROR_CODE
#undef MORVIK_HCI_MODULE_ERROR_CODE
#undef MORVIK_HCI_GATEWAY_ERROR_CODE
#undef MORVIK_MORVIK_AGENT_ERROR_CODE
#undef MORVIK_MORVIK_TASK_ERROR_CODE
#undef MORVIK_XMODEM_OPERATION_ERROR_CODE
#undef MORVIK_RESET_SUPPORT_ERROR_CODE
#undef MORVIK_ERROR_ENUMERATIONS

template <>
struct EnumTraits<error::ResetOperationErrorCode> {
  static constexpr std::string_view name = "ResetOperationErrorCode";
  static constexpr std::array<EnumMember<error::ResetOperationErrorCode>, 0> members{};
};

}  // namespace morvik
