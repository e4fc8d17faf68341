/*
 * Feeds hex frames to the event factory and compares the debug lines it logs for each with an
 * exact list, so that both the class chosen and the order of the narrowing steps, from HciEvent
 * down to the most specific class, are pinned.
 */
#include "packet/hci/hci_event_factory.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/bytes_utils.h"
#include "log_capture.h"

namespace morvik::packet::hci {
namespace {

TEST(HciEventFactory, LogsEachStepOfTheClassChoice) {
  struct Row {
    std::string frame;
    std::vector<std::string> lines;
  };
  // Opcode bytes are little-endian, so 73 F8 appears as F873. F878 belongs to no loader family and
  // its row ends at the Command Complete line; 04 FF 00 ends at the vendor line because it has no
  // byte at index 3.
  const std::vector<Row> rows = {
      {"04 0E 04 01 73 F8 00",
       {"create HciEvent(04 0e 04 01 73 f8 00)",
        "the evtcode is 0x0E, create HciEventCommandComplete(04 0e 04 01 73 f8 00)",
        "the opcode is F873, create HciProgWriteData.EventCC(04 0e 04 01 73 f8 00)"}},
      {"04 0E 04 01 78 F8 00",
       {"create HciEvent(04 0e 04 01 78 f8 00)",
        "the evtcode is 0x0E, create HciEventCommandComplete(04 0e 04 01 78 f8 00)"}},
      {"04 0E 04 01 70 F8 00",
       {"create HciEvent(04 0e 04 01 70 f8 00)",
        "the evtcode is 0x0E, create HciEventCommandComplete(04 0e 04 01 70 f8 00)",
        "the opcode is F870, create HciProgInfoRsp.EventCC(04 0e 04 01 70 f8 00)"}},
      {"04 FF 01 70",
       {"create HciEvent(04 ff 01 70)", "the evtcode is 0xFF, create HciEventVendorSpecific(04 ff 01 70)",
        "the subevte is 0x70, create HciBootStatusEvent.EventVS(04 ff 01 70)"}},
      {"04 FF 00", {"create HciEvent(04 ff 00)", "the evtcode is 0xFF, create HciEventVendorSpecific(04 ff 00)"}},
      {"", {"create HciEvent()"}},
  };
  // The lines go to the factory's own logger, a child of "packet".
  testing::ScopedLogCapture capture("packet");
  const HciEventFactory factory;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frame);
    // One capture serves all rows, so the previous frame's records must go before the next frame
    // is built.
    capture.handler->clear();
    factory.create_packet(lib::hex_to_bytes(row.frame));
    EXPECT_EQ(capture.handler->messages_of("packet.hci.hci_event_factory"), row.lines);
    for (const auto& r : capture.handler->records()) EXPECT_EQ(r.levelno, logging::DEBUG);
  }
}

}  // namespace
}  // namespace morvik::packet::hci
