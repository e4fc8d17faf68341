#include "packet/hci/hci_packet_base.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/plain_errors.h"
#include "lib/bytes_utils.h"
#include "packet/hci/loader_commands.h"
#include "packet/hci/hci_property.h"

namespace morvik::packet::hci {
namespace {

using lib::bytes_to_hex;
using lib::hex_to_bytes;

TEST(HciPacketBase, AdjustPayloadSizeEmitsFewerBytesButNeverShrinksTheBuffer) {
  HciPacketBase fresh;
  EXPECT_TRUE(fresh.to_bytes().empty());
  EXPECT_EQ(fresh.packet_length(), 0u);
  fresh.adjust_payload_size(3);
  EXPECT_EQ(bytes_to_hex(fresh.to_bytes()), "00 00 00");
  EXPECT_EQ(fresh.payload().size(), 3u);

  // Each step acts on the packet as the step before left it.
  HciPacketBase p = HciPacketBase::from_bytes(hex_to_bytes("01 02 03 04 05"));
  struct Step {
    std::size_t size;
    std::string emitted;
    std::size_t buffer;
  };
  const std::vector<Step> steps = {
      {2, "01 02", 5},
      {4, "01 02 03 04", 5},  // the kept bytes come back, not zeros
      {7, "01 02 03 04 05 00 00", 7},
      {0, "", 7},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.size);
    p.adjust_payload_size(s.size);
    EXPECT_EQ(bytes_to_hex(p.to_bytes()), s.emitted);
    EXPECT_EQ(p.payload().size(), s.buffer);
    EXPECT_EQ(p.valid_payload_size(), s.size);
  }
}

TEST(HciPacketBase, FieldReadsSeeBytesBeyondTheValidSizeAndWritesMakeAllValid) {
  HciEventCommandComplete e = HciEventCommandComplete::from_bytes(hex_to_bytes("04 0E 04 01 73 F8 00"));
  e.adjust_payload_size(2);
  EXPECT_EQ(e.status(), 0);          // reads look at the whole buffer
  EXPECT_EQ(e.to_bytes().size(), 2u);
  e.set_num_hci_command_pkts(3);     // any write makes the whole buffer valid again
  EXPECT_EQ(bytes_to_hex(e.to_bytes()), "04 0e 04 03 73 f8 00");

  HciPacket gap;
  HciEvent::PLEN.set(gap, 9);  // a field beyond the end: the gap becomes zero bytes
  EXPECT_EQ(bytes_to_hex(gap.to_bytes()), "00 00 09");
}

TEST(HciPacketBase, FromBytesCopiesAndToBytesGivesAnIndependentCopy) {
  Bytes source = hex_to_bytes("04 0E 05 01 73 F8 00 07");
  HciProgWriteData::EventCC e = HciProgWriteData::EventCC::from_bytes(source);
  static_assert(std::is_same_v<decltype(HciProgWriteData::EventCC::from_bytes(source)), HciProgWriteData::EventCC>);
  source.assign(8, 0xEE);
  source.shrink_to_fit();
  EXPECT_EQ(e.seq_no(), 7);
  Bytes out = e.to_bytes();
  e.set_seq_no(9);
  EXPECT_EQ(out.back(), 7);
  EXPECT_EQ(e.packet_length(), 8u);
  EXPECT_EQ(HciProgDump::EventCC::from_bytes({}).qualified_name(), "HciProgDump.EventCC");
}

// A packet class whose hook always fails.
class FailingPacket : public HciPacketClass<FailingPacket, HciPacket> {
 public:
  static constexpr std::string_view QUALIFIED_NAME = "Outer.Failing";
  bool interrupt = false;

 protected:
  void update_before_to_bytes() override {
    if (interrupt) throw error::KeyboardInterrupt();
    throw error::ValueError("boom");
  }
};

TEST(HciPacketBase, HookFailurePassesThroughToBytesButNotThroughTheForms) {
  FailingPacket p;
  EXPECT_THROW(p.to_bytes(), error::ValueError);
  EXPECT_THROW(p.packet_length(), error::ValueError);
  EXPECT_EQ(p.text_form(), "Outer.Failing(<to_bytes error: boom>)");
  EXPECT_EQ(p.printed_form(), "Outer.Failing(<to_bytes error: boom>)");
  // Ctrl+C is no serialisation failure: it must reach the main loop.
  p.interrupt = true;
  EXPECT_THROW(p.text_form(), error::KeyboardInterrupt);
}

TEST(HciPacketBase, ShowingACommandComputesItsFieldsInThePayload) {
  HciProgWriteData::Command c;
  c.set_mode(2);
  c.set_address(0x20000);
  c.set_seq_no(5);
  c.set_data(Bytes{1, 2, 3});
  EXPECT_EQ(c.payload()[3], 0);  // plen not yet computed
  c.text_form();
  EXPECT_EQ(bytes_to_hex(c.payload()), "01 73 f8 0b 02 00 00 02 00 05 03 01 02 03 87");
}

}  // namespace
}  // namespace morvik::packet::hci
