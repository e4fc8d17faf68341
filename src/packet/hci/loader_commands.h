// The HCI packet classes of the loader link: the generic H4 command and event classes, and the
// ten vendor command families, each a container of a nested `Command` and its Command Complete
// answer `EventCC`.
//
// Offsets count from byte 0 of the whole H4 packet (the indicator: 0x01 command, 0x04 event);
// multi-byte fields are little-endian. Fields read as std::nullopt when the packet does not hold
// them; setters grow the packet with zero bytes and throw ValueError
// ("Cannot pack value ...") for a value that does not fit the field.
//
// Building a command: set every parameter, then to_bytes():
//   HciProgWriteData::Command cmd;
//   cmd.set_mode(2); cmd.set_address(0x20000); cmd.set_seq_no(5); cmd.set_data(chunk);
//   Bytes wire = cmd.to_bytes();   // header, length and checksum are computed here
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/bytes_utils.h"
#include "packet/hci/hci_packet_base.h"
#include "packet/hci/hci_property.h"

namespace morvik::packet::hci {

inline constexpr std::uint8_t HCI_COMMAND_PKT = 0x01;
inline constexpr std::uint8_t HCI_EVENT_PKT = 0x04;
inline constexpr std::uint8_t HCI_EVT_COMMAND_COMPLETE = 0x0E;
inline constexpr std::uint8_t HCI_EVT_VENDOR_SPECIFIC = 0xFF;
inline constexpr std::uint8_t HCI_SUB_EVT_BOOT_STATUS = 0x70;

// ---------------------------------------------------------------------------------------------
// Generic H4 layer

class HciPacket : public HciPacketClass<HciPacket, HciPacketBase> {
 public:
  static constexpr std::string_view QUALIFIED_NAME = "HciPacket";
  static constexpr U8 PKTYPE = U8("pktype", 0).with_expected(HCI_EVENT_PKT);
  std::optional<std::uint8_t> pktype() const { return PKTYPE.get(*this); }
  void set_pktype(std::int64_t v) { PKTYPE.set(*this, v); }
};

class HciCommand : public HciPacketClass<HciCommand, HciPacket> {
 public:
  static constexpr std::string_view QUALIFIED_NAME = "HciCommand";
  static constexpr U16 OPCODE{"opcode", 1};
  static constexpr U8 PLEN{"plen", 3};  // total length - 4
  std::optional<std::uint16_t> opcode() const { return OPCODE.get(*this); }
  void set_opcode(std::int64_t v) { OPCODE.set(*this, v); }
  std::optional<std::uint8_t> plen() const { return PLEN.get(*this); }
  void set_plen(std::int64_t v) { PLEN.set(*this, v); }

 protected:
  // Indicator 1 and plen from the buffer's length (at least the 4-byte header). A buffer over
  // 259 bytes cannot be serialised: plen does not fit its byte.
  void update_before_to_bytes() override;
  // The hook of a fixed-size family: generic header, the opcode, then exactly total_length bytes.
  void serialise_fixed_size(std::uint16_t opcode, std::size_t total_length);
  // The hook of a data-plus-checksum family: generic header, the opcode, then the XOR of every
  // byte but the last written through `checksum` (which lies at the last byte).
  void serialise_with_checksum(std::uint16_t opcode, const U8& checksum);
};

class HciEvent : public HciPacketClass<HciEvent, HciPacket> {
 public:
  static constexpr std::string_view QUALIFIED_NAME = "HciEvent";
  static constexpr U8 EVTCODE = U8("evtcode", 1).with_expected(HCI_EVT_COMMAND_COMPLETE);
  static constexpr U8 PLEN{"plen", 2};  // the whole event is plen + 3 bytes
  std::optional<std::uint8_t> evtcode() const { return EVTCODE.get(*this); }
  void set_evtcode(std::int64_t v) { EVTCODE.set(*this, v); }
  std::optional<std::uint8_t> plen() const { return PLEN.get(*this); }
  void set_plen(std::int64_t v) { PLEN.set(*this, v); }
};

class HciEventCommandComplete : public HciPacketClass<HciEventCommandComplete, HciEvent> {
 public:
  static constexpr std::string_view QUALIFIED_NAME = "HciEventCommandComplete";
  static constexpr U8 NUM_HCI_COMMAND_PKTS{"num_hci_command_pkts", 3};
  static constexpr U16 OPCODE{"opcode", 4};  // the opcode of the command answered
  static constexpr U8 STATUS{"status", 6};   // 0 = success
  std::optional<std::uint8_t> num_hci_command_pkts() const { return NUM_HCI_COMMAND_PKTS.get(*this); }
  void set_num_hci_command_pkts(std::int64_t v) { NUM_HCI_COMMAND_PKTS.set(*this, v); }
  std::optional<std::uint16_t> opcode() const { return OPCODE.get(*this); }
  void set_opcode(std::int64_t v) { OPCODE.set(*this, v); }
  std::optional<std::uint8_t> status() const { return STATUS.get(*this); }
  void set_status(std::int64_t v) { STATUS.set(*this, v); }
};

class HciEventVendorSpecific : public HciPacketClass<HciEventVendorSpecific, HciEvent> {
 public:
  static constexpr std::string_view QUALIFIED_NAME = "HciEventVendorSpecific";
  static constexpr U8 SUB_EVENT{"sub_event", 3};
  std::optional<std::uint8_t> sub_event() const { return SUB_EVENT.get(*this); }
  void set_sub_event(std::int64_t v) { SUB_EVENT.set(*this, v); }
};

struct HciBootStatusEvent {
  HciBootStatusEvent() = delete;

  // The loader's boot event: vendor event, sub-event 0x70.
  class EventVS : public HciPacketClass<EventVS, HciEventVendorSpecific> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciBootStatusEvent.EventVS";
    static constexpr Str APP_VER = Str("app_ver", 4).with_expected("Zorvane");
    std::optional<Bytes> app_ver() const { return APP_VER.get(*this); }
    void set_app_ver(ByteView v) { APP_VER.set(*this, v); }
  };
};

// ---------------------------------------------------------------------------------------------
// Position rules and change rules of the variable-length families. Each asserts the packet's
// class (AssertionFailure without a message).

// 11 + data_length, or 11 while data_length reads as no value.
std::optional<std::int64_t> pos_prog_write_data_cmd_xor(const HciPacketBase& instance);
// After `data` is written: data_length = N and one byte reserved behind the data for the checksum.
void on_prog_write_data_cmd_data_change(HciPacketBase& instance);
// 12 + data_length, or 12 while data_length reads as no value.
std::optional<std::int64_t> pos_prog_dump_evt_xor(const HciPacketBase& instance);
// The end of a dump event's data: the position of its xor byte.
std::optional<std::int64_t> end_pos_prog_dump_data(const HciPacketBase& instance);
// After `data` is written: data_len = N and one byte reserved behind the data for the XOR.
void on_diagno_tput_cmd_data_change(HciPacketBase& instance);
// 6 + data_len, or 6 while data_len reads as no value.
std::optional<std::int64_t> pos_diagno_tput_cmd_xor(const HciPacketBase& instance);

// ---------------------------------------------------------------------------------------------
// Loader set-up and write commands

// 0xF870: loader information (versions, RAM buffer, flash devices).
struct HciProgInfoRsp {
  HciProgInfoRsp() = delete;
  static constexpr std::uint16_t OPCODE_VALUE = 0xF870;

  class Command : public HciPacketClass<Command, HciCommand> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgInfoRsp.Command";
    static constexpr std::size_t TOTAL_LENGTH = 4;

   protected:
    void update_before_to_bytes() override { serialise_fixed_size(OPCODE_VALUE, TOTAL_LENGTH); }
  };

  class EventCC : public HciPacketClass<EventCC, HciEventCommandComplete> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgInfoRsp.EventCC";
    static constexpr U16 APP_VER{"app_ver", 7};
    static constexpr U16 PROTOCOL_VER{"protocol_ver", 9};
    static constexpr U32 RAM_BUFFER_START{"ram_buffer_start", 11};
    static constexpr U32 RAM_BUFFER_SIZE{"ram_buffer_size", 15};
    static constexpr U8 NUM_FLASH{"num_flash", 19};
    static constexpr Str FLASH_IDS{"flash_ids", 20};
    std::optional<std::uint16_t> app_ver() const { return APP_VER.get(*this); }
    void set_app_ver(std::int64_t v) { APP_VER.set(*this, v); }
    std::optional<std::uint16_t> protocol_ver() const { return PROTOCOL_VER.get(*this); }
    void set_protocol_ver(std::int64_t v) { PROTOCOL_VER.set(*this, v); }
    std::optional<std::uint32_t> ram_buffer_start() const { return RAM_BUFFER_START.get(*this); }
    void set_ram_buffer_start(std::int64_t v) { RAM_BUFFER_START.set(*this, v); }
    std::optional<std::uint32_t> ram_buffer_size() const { return RAM_BUFFER_SIZE.get(*this); }
    void set_ram_buffer_size(std::int64_t v) { RAM_BUFFER_SIZE.set(*this, v); }
    std::optional<std::uint8_t> num_flash() const { return NUM_FLASH.get(*this); }
    void set_num_flash(std::int64_t v) { NUM_FLASH.set(*this, v); }
    std::optional<Bytes> flash_ids() const { return FLASH_IDS.get(*this); }
    void set_flash_ids(ByteView v) { FLASH_IDS.set(*this, v); }
  };
};

// 0xF871: clean (erase) a block of storage.
struct HciProgBlkClean {
  HciProgBlkClean() = delete;
  static constexpr std::uint16_t OPCODE_VALUE = 0xF871;

  class Command : public HciPacketClass<Command, HciCommand> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgBlkClean.Command";
    static constexpr std::size_t TOTAL_LENGTH = 12;
    static constexpr U32 START_ADDR{"start_addr", 4};
    static constexpr U32 LENGTH{"length", 8};
    std::optional<std::uint32_t> start_addr() const { return START_ADDR.get(*this); }
    void set_start_addr(std::int64_t v) { START_ADDR.set(*this, v); }
    std::optional<std::uint32_t> length() const { return LENGTH.get(*this); }
    void set_length(std::int64_t v) { LENGTH.set(*this, v); }

   protected:
    void update_before_to_bytes() override { serialise_fixed_size(OPCODE_VALUE, TOTAL_LENGTH); }
  };

  class EventCC : public HciPacketClass<EventCC, HciEventCommandComplete> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgBlkClean.EventCC";
  };
};

// 0xF872: set the baud rate of the loader's UART.
struct HciProgBaudrateSet {
  HciProgBaudrateSet() = delete;
  static constexpr std::uint16_t OPCODE_VALUE = 0xF872;

  class Command : public HciPacketClass<Command, HciCommand> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgBaudrateSet.Command";
    static constexpr std::size_t TOTAL_LENGTH = 10;
    static constexpr U32 BAUDRATE{"baudrate", 4};
    static constexpr U16 DELAY_TIME_US{"delay_time_us", 8};
    std::optional<std::uint32_t> baudrate() const { return BAUDRATE.get(*this); }
    void set_baudrate(std::int64_t v) { BAUDRATE.set(*this, v); }
    std::optional<std::uint16_t> delay_time_us() const { return DELAY_TIME_US.get(*this); }
    void set_delay_time_us(std::int64_t v) { DELAY_TIME_US.set(*this, v); }

   protected:
    void update_before_to_bytes() override { serialise_fixed_size(OPCODE_VALUE, TOTAL_LENGTH); }
  };

  class EventCC : public HciPacketClass<EventCC, HciEventCommandComplete> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgBaudrateSet.EventCC";
  };
};

// 0xF873: write one packet of data (0 to 247 bytes) into the loader's RAM buffer.
struct HciProgWriteData {
  HciProgWriteData() = delete;
  static constexpr std::uint16_t OPCODE_VALUE = 0xF873;
  static constexpr std::size_t MAX_DATA_LENGTH = 247;  // plen = 8 + N must fit one byte

  class Command : public HciPacketClass<Command, HciCommand> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgWriteData.Command";
    static constexpr U8 MODE{"mode", 4};  // 2 = answer wanted, 1 = no answer
    static constexpr U32 ADDRESS{"address", 5};
    static constexpr U8 SEQ_NO{"seq_no", 9};
    static constexpr U8 DATA_LENGTH{"data_length", 10};
    static constexpr Str DATA = Str("data", 11).with_on_change(&on_prog_write_data_cmd_data_change);
    static constexpr U8 XOR_CHECKSUM{"xor_checksum", &pos_prog_write_data_cmd_xor};
    std::optional<std::uint8_t> mode() const { return MODE.get(*this); }
    void set_mode(std::int64_t v) { MODE.set(*this, v); }
    std::optional<std::uint32_t> address() const { return ADDRESS.get(*this); }
    void set_address(std::int64_t v) { ADDRESS.set(*this, v); }
    std::optional<std::uint8_t> seq_no() const { return SEQ_NO.get(*this); }
    void set_seq_no(std::int64_t v) { SEQ_NO.set(*this, v); }
    std::optional<std::uint8_t> data_length() const { return DATA_LENGTH.get(*this); }
    void set_data_length(std::int64_t v) { DATA_LENGTH.set(*this, v); }
    std::optional<Bytes> data() const { return DATA.get(*this); }
    void set_data(ByteView v) { DATA.set(*this, v); }
    std::optional<std::uint8_t> xor_checksum() const { return XOR_CHECKSUM.get(*this); }
    void set_xor_checksum(std::int64_t v) { XOR_CHECKSUM.set(*this, v); }

   protected:
    void update_before_to_bytes() override { serialise_with_checksum(OPCODE_VALUE, XOR_CHECKSUM); }
  };

  class EventCC : public HciPacketClass<EventCC, HciEventCommandComplete> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgWriteData.EventCC";
    static constexpr U8 SEQ_NO{"seq_no", 7};
    std::optional<std::uint8_t> seq_no() const { return SEQ_NO.get(*this); }
    void set_seq_no(std::int64_t v) { SEQ_NO.set(*this, v); }
  };
};

// 0xF874: copy a block from the RAM buffer into storage.
struct HciProgApplyBlk {
  HciProgApplyBlk() = delete;
  static constexpr std::uint16_t OPCODE_VALUE = 0xF874;

  class Command : public HciPacketClass<Command, HciCommand> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgApplyBlk.Command";
    static constexpr std::size_t TOTAL_LENGTH = 16;
    static constexpr U32 SOURCE_ADDRESS{"source_address", 4};
    static constexpr U32 TARGET_ADDRESS{"target_address", 8};
    static constexpr U32 LENGTH{"length", 12};
    std::optional<std::uint32_t> source_address() const { return SOURCE_ADDRESS.get(*this); }
    void set_source_address(std::int64_t v) { SOURCE_ADDRESS.set(*this, v); }
    std::optional<std::uint32_t> target_address() const { return TARGET_ADDRESS.get(*this); }
    void set_target_address(std::int64_t v) { TARGET_ADDRESS.set(*this, v); }
    std::optional<std::uint32_t> length() const { return LENGTH.get(*this); }
    void set_length(std::int64_t v) { LENGTH.set(*this, v); }

   protected:
    void update_before_to_bytes() override { serialise_fixed_size(OPCODE_VALUE, TOTAL_LENGTH); }
  };

  class EventCC : public HciPacketClass<EventCC, HciEventCommandComplete> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgApplyBlk.EventCC";
  };
};

// ---------------------------------------------------------------------------------------------
// Loader check, read-back and diagnostics commands

// 0xF875: XOR of a memory range, computed by the loader.
struct HciProgXorCheck {
  HciProgXorCheck() = delete;
  static constexpr std::uint16_t OPCODE_VALUE = 0xF875;

  class Command : public HciPacketClass<Command, HciCommand> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgXorCheck.Command";
    static constexpr std::size_t TOTAL_LENGTH = 12;
    static constexpr U32 ADDRESS{"address", 4};
    static constexpr U32 LENGTH{"length", 8};
    std::optional<std::uint32_t> address() const { return ADDRESS.get(*this); }
    void set_address(std::int64_t v) { ADDRESS.set(*this, v); }
    std::optional<std::uint32_t> length() const { return LENGTH.get(*this); }
    void set_length(std::int64_t v) { LENGTH.set(*this, v); }

   protected:
    void update_before_to_bytes() override { serialise_fixed_size(OPCODE_VALUE, TOTAL_LENGTH); }
  };

  class EventCC : public HciPacketClass<EventCC, HciEventCommandComplete> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgXorCheck.EventCC";
    // XOR of the range, further XOR-ed with the seven answer bytes before it.
    static constexpr U8 XOR{"xor", 7};
    std::optional<std::uint8_t> xor_() const { return XOR.get(*this); }
    void set_xor(std::int64_t v) { XOR.set(*this, v); }
  };
};

// 0xF876: first 16 bytes of the SHA-256 digest of a memory range.
struct HciProgSha256Check {
  HciProgSha256Check() = delete;
  static constexpr std::uint16_t OPCODE_VALUE = 0xF876;

  class Command : public HciPacketClass<Command, HciCommand> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgSha256Check.Command";
    static constexpr std::size_t TOTAL_LENGTH = 12;
    static constexpr U32 ADDRESS{"address", 4};
    static constexpr U32 LENGTH{"length", 8};
    std::optional<std::uint32_t> address() const { return ADDRESS.get(*this); }
    void set_address(std::int64_t v) { ADDRESS.set(*this, v); }
    std::optional<std::uint32_t> length() const { return LENGTH.get(*this); }
    void set_length(std::int64_t v) { LENGTH.set(*this, v); }

   protected:
    void update_before_to_bytes() override { serialise_fixed_size(OPCODE_VALUE, TOTAL_LENGTH); }
  };

  class EventCC : public HciPacketClass<EventCC, HciEventCommandComplete> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgSha256Check.EventCC";
    // Every byte from offset 7 to the end of the event (16 in a well-formed answer).
    static constexpr Str16 SHA256_FIRST_16_BYTES{"sha256_first_16_bytes", 7};
    std::optional<Bytes> sha256_first_16_bytes() const { return SHA256_FIRST_16_BYTES.get(*this); }
    void set_sha256_first_16_bytes(ByteView v) { SHA256_FIRST_16_BYTES.set(*this, v); }
  };
};

// 0xF877: read a memory range back, answered by a stream of data events.
struct HciProgDump {
  HciProgDump() = delete;
  static constexpr std::uint16_t OPCODE_VALUE = 0xF877;

  class Command : public HciPacketClass<Command, HciCommand> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgDump.Command";
    static constexpr std::size_t TOTAL_LENGTH = 12;
    static constexpr U32 START_ADDRESS{"start_address", 4};
    static constexpr U32 LENGTH{"length", 8};
    std::optional<std::uint32_t> start_address() const { return START_ADDRESS.get(*this); }
    void set_start_address(std::int64_t v) { START_ADDRESS.set(*this, v); }
    std::optional<std::uint32_t> length() const { return LENGTH.get(*this); }
    void set_length(std::int64_t v) { LENGTH.set(*this, v); }

   protected:
    void update_before_to_bytes() override { serialise_fixed_size(OPCODE_VALUE, TOTAL_LENGTH); }
  };

  class EventCC : public HciPacketClass<EventCC, HciEventCommandComplete> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciProgDump.EventCC";
    static constexpr U32 START_ADDRESS{"start_address", 7};
    static constexpr U8 DATA_LENGTH{"data_length", 11};
    static constexpr Str DATA = Str("data", 12).with_end(&end_pos_prog_dump_data);
    static constexpr U8 XOR{"xor", &pos_prog_dump_evt_xor};
    std::optional<std::uint32_t> start_address() const { return START_ADDRESS.get(*this); }
    void set_start_address(std::int64_t v) { START_ADDRESS.set(*this, v); }
    std::optional<std::uint8_t> data_length() const { return DATA_LENGTH.get(*this); }
    void set_data_length(std::int64_t v) { DATA_LENGTH.set(*this, v); }
    std::optional<Bytes> data() const { return DATA.get(*this); }
    void set_data(ByteView v) { DATA.set(*this, v); }
    std::optional<std::uint8_t> xor_() const { return XOR.get(*this); }
    void set_xor(std::int64_t v) { XOR.set(*this, v); }
  };
};

// 0xF880: one packet of the throughput test (0 to 252 data bytes; the test sends at most 247).
struct HciDiagnoTput {
  HciDiagnoTput() = delete;
  static constexpr std::uint16_t OPCODE_VALUE = 0xF880;
  static constexpr std::size_t MAX_DATA_LENGTH = 252;  // plen = 3 + N must fit one byte

  class Command : public HciPacketClass<Command, HciCommand> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciDiagnoTput.Command";
    static constexpr U8 MODE{"mode", 4};  // 2 = answer wanted, 1 = no answer
    static constexpr U8 DATA_LEN{"data_len", 5};
    static constexpr Str DATA = Str("data", 6).with_on_change(&on_diagno_tput_cmd_data_change);
    static constexpr U8 XOR{"xor", &pos_diagno_tput_cmd_xor};
    std::optional<std::uint8_t> mode() const { return MODE.get(*this); }
    void set_mode(std::int64_t v) { MODE.set(*this, v); }
    std::optional<std::uint8_t> data_len() const { return DATA_LEN.get(*this); }
    void set_data_len(std::int64_t v) { DATA_LEN.set(*this, v); }
    std::optional<Bytes> data() const { return DATA.get(*this); }
    void set_data(ByteView v) { DATA.set(*this, v); }
    std::optional<std::uint8_t> xor_() const { return XOR.get(*this); }
    void set_xor(std::int64_t v) { XOR.set(*this, v); }

   protected:
    void update_before_to_bytes() override { serialise_with_checksum(OPCODE_VALUE, XOR); }
  };

  class EventCC : public HciPacketClass<EventCC, HciEventCommandComplete> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciDiagnoTput.EventCC";
  };
};

// 0xF881: latency test of one storage range.
struct HciDiagnoLatency {
  HciDiagnoLatency() = delete;
  static constexpr std::uint16_t OPCODE_VALUE = 0xF881;

  class Command : public HciPacketClass<Command, HciCommand> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciDiagnoLatency.Command";
    static constexpr U8 TEST_DATA{"test_data", 4};
    static constexpr U32 START_ADDRESS{"start_address", 5};
    static constexpr U32 DATA_LENGTH{"data_length", 9};
    std::optional<std::uint8_t> test_data() const { return TEST_DATA.get(*this); }
    void set_test_data(std::int64_t v) { TEST_DATA.set(*this, v); }
    std::optional<std::uint32_t> start_address() const { return START_ADDRESS.get(*this); }
    void set_start_address(std::int64_t v) { START_ADDRESS.set(*this, v); }
    std::optional<std::uint32_t> data_length() const { return DATA_LENGTH.get(*this); }
    void set_data_length(std::int64_t v) { DATA_LENGTH.set(*this, v); }

   protected:
    // No size is fixed: the packet ends after the furthest field written.
    void update_before_to_bytes() override {
      HciCommand::update_before_to_bytes();
      set_opcode(OPCODE_VALUE);
    }
  };

  class EventCC : public HciPacketClass<EventCC, HciEventCommandComplete> {
   public:
    static constexpr std::string_view QUALIFIED_NAME = "HciDiagnoLatency.EventCC";
    static constexpr U32 WRITE_TIME_RAM{"write_time_ram", 7};
    static constexpr U32 ERASE_TIME_STORAGE{"erase_time_storage", 11};
    static constexpr U32 WRITE_TIME_STORAGE{"write_time_storage", 15};
    std::optional<std::uint32_t> write_time_ram() const { return WRITE_TIME_RAM.get(*this); }
    void set_write_time_ram(std::int64_t v) { WRITE_TIME_RAM.set(*this, v); }
    std::optional<std::uint32_t> erase_time_storage() const { return ERASE_TIME_STORAGE.get(*this); }
    void set_erase_time_storage(std::int64_t v) { ERASE_TIME_STORAGE.set(*this, v); }
    std::optional<std::uint32_t> write_time_storage() const { return WRITE_TIME_STORAGE.get(*this); }
    void set_write_time_storage(std::int64_t v) { WRITE_TIME_STORAGE.set(*this, v); }
  };
};

}  // namespace morvik::packet::hci
