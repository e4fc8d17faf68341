#include "packet/packet_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "deviceio/serial_io_module.h"
#include "error/zorvane_error.h"
#include "packet/hci/hci_event_factory.h"
#include "packet/hci_module.h"
#include "testing/device_io_fakes.h"
#include "testing/log_capture.h"
#include "testing/pty_pair.h"

namespace morvik::packet {
namespace {

using namespace std::chrono_literals;
using error::DeviceIoModuleError;
using error::DeviceIoModuleErrorCode;
using error::PacketModuleError;
using error::PacketModuleErrorCode;
using hci::HciEvent;
using testing::PtyPair;

Bytes hex(std::string_view text) { return lib::hex_to_bytes(text); }

// Answers of three families and the boot event, as the far end sends them.
const Bytes INFO_CC = hex("04 0E 04 01 70 F8 00");
const Bytes XOR_CC = hex("04 0E 05 01 75 F8 00 C7");
const Bytes CLEAN_CC = hex("04 0E 04 01 71 F8 00");
const Bytes BOOT_EVT = hex("04 FF 08 70 5A 6F 72 76 61 6E 65");

template <class P>
bool is(HciEvent& e) {
  return base::is_instance<P>(e);
}
const auto is_info = &is<hci::HciProgInfoRsp::EventCC>;
const auto is_xor = &is<hci::HciProgXorCheck::EventCC>;
const auto is_clean = &is<hci::HciProgBlkClean::EventCC>;

Bytes bytes_of(base::PacketDataBase& p) { return p.to_bytes(); }

hci::HciProgBlkClean::Command clean_command() {
  hci::HciProgBlkClean::Command cmd;
  cmd.set_start_addr(0x10000);
  cmd.set_length(0x1000);
  return cmd;
}

// The host's loader link over a pseudo-terminal; the test plays the loader at the master.
struct Link {
  PtyPair pty;
  std::shared_ptr<deviceio::SerialIoModule> serial =
      std::make_shared<deviceio::SerialIoModule>(pty.port(), 115200, false, "ascii", 3.0);
  HciModule hci{serial};

  Link() { serial->open(); }
  ~Link() { serial->close(); }

  // The far end sends the frames; returns once the host has buffered all of them (unread).
  void send(const std::vector<Bytes>& frames) {
    Bytes all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    pty.write(all);
    serial->read(all.size(), 5, /*is_pop_buffer=*/false);
  }
};

// Runs f on another thread; false when it has not finished within a generous deadline (the
// thread is then left behind).
bool finishes_on_other_thread(std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([f = std::move(f), done] {
    try {
      f();
    } catch (...) {
    }
    done->set_value();
  }).detach();
  return finished.wait_for(10s) == std::future_status::ready;
}

TEST(PacketModule, MatchesByClassAndServesUnmatchedPacketsFirst) {
  Link link;
  testing::ScopedLogCapture capture("packet.packet_module");
  link.send({XOR_CC, BOOT_EVT, CLEAN_CC, INFO_CC, BOOT_EVT});

  // The info answer is found after three others, which are queued in arrival order.
  auto info = link.hci.read_until(is_info, 5.0);
  EXPECT_EQ(info->qualified_name(), "HciProgInfoRsp.EventCC");
  EXPECT_EQ(link.hci.unmatched_count(), 3u);

  // A queued match is taken from its place without reading the device: the oldest match
  // (the first boot event), while the second boot event is still unread on the device.
  auto boot =
      link.hci.read_until([](HciEvent& e) { return base::is_instance<hci::HciBootStatusEvent::EventVS>(e); }, 0.0);
  EXPECT_EQ(bytes_of(*boot), BOOT_EVT);
  EXPECT_EQ(link.hci.unmatched_count(), 2u);

  // read_one serves the rest of the queue oldest first, then the device.
  EXPECT_TRUE(is_xor(*link.hci.read_one(5.0)));
  EXPECT_TRUE(is_clean(*link.hci.read_one(5.0)));
  EXPECT_EQ(link.hci.unmatched_count(), 0u);
  EXPECT_EQ(bytes_of(*link.hci.read_one(5.0)), BOOT_EVT);

  const std::vector<std::string> expected = {
      "[PR] 04 0e 05 01 75 f8 00 c7",
      "[PCP] HciProgXorCheck.EventCC(04 0e 05 01 75 f8 00 c7)",
      "[PAU] HciProgXorCheck.EventCC(04 0e 05 01 75 f8 00 c7)",
      "[PR] 04 ff 08 70 5a 6f 72 76 61 6e 65",
      "[PCP] HciBootStatusEvent.EventVS(04 ff 08 70 5a 6f 72 76 61 6e 65)",
      "[PAU] HciBootStatusEvent.EventVS(04 ff 08 70 5a 6f 72 76 61 6e 65)",
      "[PR] 04 0e 04 01 71 f8 00",
      "[PCP] HciProgBlkClean.EventCC(04 0e 04 01 71 f8 00)",
      "[PAU] HciProgBlkClean.EventCC(04 0e 04 01 71 f8 00)",
      "[PR] 04 0e 04 01 70 f8 00",
      "[PCP] HciProgInfoRsp.EventCC(04 0e 04 01 70 f8 00)",
      "[POP] HciProgInfoRsp.EventCC(04 0e 04 01 70 f8 00)",
      "[PPU] HciBootStatusEvent.EventVS(04 ff 08 70 5a 6f 72 76 61 6e 65)",
      "[PPU] HciProgXorCheck.EventCC(04 0e 05 01 75 f8 00 c7)",
      "[PPU] HciProgBlkClean.EventCC(04 0e 04 01 71 f8 00)",
      "[PR] 04 ff 08 70 5a 6f 72 76 61 6e 65",
      "[PCP] HciBootStatusEvent.EventVS(04 ff 08 70 5a 6f 72 76 61 6e 65)",
      "[POP] HciBootStatusEvent.EventVS(04 ff 08 70 5a 6f 72 76 61 6e 65)",
  };
  EXPECT_EQ(capture.handler->messages_of("packet.packet_module"), expected);
}

TEST(PacketModule, ClearingWriteDiscardsQueueAndBufferWhileStreamedWriteKeepsThem) {
  Link link;
  auto cmd = clean_command();
  const Bytes wire = bytes_of(cmd);

  // A streamed write keeps both the queued answer and the buffered one.
  link.send({XOR_CC, INFO_CC, CLEAN_CC});
  link.hci.read_until(is_info, 5.0);
  link.hci.write(cmd, /*is_clean_read_buffer=*/false);
  EXPECT_EQ(link.pty.read_exact(wire.size()), wire);
  EXPECT_TRUE(is_xor(*link.hci.read_until(is_xor, 0.0)));
  EXPECT_TRUE(is_clean(*link.hci.read_one(5.0)));

  // A clearing write drops both before its bytes go out: the next read sees only what the far
  // end sends afterwards.
  link.send({XOR_CC, INFO_CC, CLEAN_CC});
  link.hci.read_until(is_info, 5.0);
  ASSERT_EQ(link.hci.unmatched_count(), 1u);
  link.hci.write(cmd);
  EXPECT_EQ(link.pty.read_exact(wire.size()), wire);
  EXPECT_EQ(link.hci.unmatched_count(), 0u);
  link.pty.write(INFO_CC);
  EXPECT_EQ(bytes_of(*link.hci.read_one(5.0)), INFO_CC);
}

TEST(PacketModule, ReadUntilTimeouts) {
  // Time-out 0 looks into the queue only: a matching frame on the device stays unread.
  {
    Link link;
    link.send({INFO_CC});
    try {
      link.hci.read_until(is_info, 0.0);
      ADD_FAILURE() << "no error";
    } catch (const PacketModuleError& e) {
      EXPECT_EQ(e.minor_error_code, PacketModuleErrorCode::READ_UNTIL_TIMEOUT);
      EXPECT_EQ(e.message, "Timeout waiting for packet");
      EXPECT_EQ(e.error_code(), 104001);
    }
    EXPECT_EQ(bytes_of(*link.hci.read_one(5.0)), INFO_CC);
  }
  // A silent far end: the device read's own time-out passes through unchanged.
  {
    Link link;
    try {
      link.hci.read_until(is_info, 0.3);
      ADD_FAILURE() << "no error";
    } catch (const DeviceIoModuleError& e) {
      EXPECT_EQ(e.minor_error_code, DeviceIoModuleErrorCode::READ_TIMEOUT);
      EXPECT_EQ(e.message, "Timeout waiting for data");
    }
  }
  // Packets that do not match use up the time: the next pass raises, what was read stays
  // queued, and what was not read stays on the device.
  {
    Link link;
    testing::ScopedLogCapture capture("packet.packet_module");
    link.send({XOR_CC, CLEAN_CC, INFO_CC});
    const auto start = std::chrono::steady_clock::now();
    int calls = 0;
    auto slow_no = [&](HciEvent&) {
      // The caller's predicate takes past the deadline on the second packet.
      if (++calls == 2) std::this_thread::sleep_until(start + 1100ms);
      return false;
    };
    EXPECT_THROW(link.hci.read_until(slow_no, 1.0), PacketModuleError);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(link.hci.unmatched_count(), 2u);
    const auto lines = capture.handler->messages_of("packet.packet_module");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("[PAU]"); }),
              2);
    EXPECT_TRUE(is_clean(*link.hci.read_until(is_clean, 0.0)));
    EXPECT_TRUE(is_info(*link.hci.read_until(is_info, 5.0)));
    EXPECT_EQ(link.hci.unmatched_count(), 1u);
  }
}

TEST(PacketModule, PartialWriteFailsWithoutWaitingAndFreesTheLock) {
  // A closed port takes nothing.
  {
    Link link;
    link.serial->close();
    auto cmd = clean_command();
    bool waited = false;
    try {
      link.hci.write_and_wait(cmd, [&] {
        waited = true;
        return std::optional<int>(1);
      });
      ADD_FAILURE() << "no error";
    } catch (const PacketModuleError& e) {
      EXPECT_EQ(e.minor_error_code, PacketModuleErrorCode::WRITE_NOT_ENTIRELY);
      EXPECT_EQ(e.message,
                "Partial write: 0/12 bytes, packet: HciProgBlkClean.Command(01 71 f8 08 00 00 01 00 00 10 00 00), "
                "data: 01 71 f8 08 00 00 01 00 00 10 00 00");
    }
    EXPECT_FALSE(waited);
    link.serial->open();
    EXPECT_TRUE(finishes_on_other_thread([&] { link.hci.write(cmd); }));
    EXPECT_EQ(link.pty.read_exact(12), bytes_of(cmd));
  }
  // A channel that takes all but one byte.
  {
    struct ShortWriteEntry : testing::FakeDeviceIoEntry {
      std::size_t write(ByteView data) override { return data.size() - 1; }
    };
    auto device = std::make_shared<deviceio::DeviceIoModule>(std::make_shared<ShortWriteEntry>());
    HciModule hci(device);
    hci::HciProgInfoRsp::Command cmd;
    try {
      hci.write(cmd);
      ADD_FAILURE() << "no error";
    } catch (const PacketModuleError& e) {
      EXPECT_EQ(e.message, "Partial write: 3/4 bytes, packet: HciProgInfoRsp.Command(01 70 f8 00), data: 01 70 f8 00");
    }
    EXPECT_TRUE(finishes_on_other_thread([&] { EXPECT_THROW(hci.write(cmd), PacketModuleError); }));
  }
}

TEST(PacketModule, WriteLockCoversTheWaitAndIsFreeAfterAFailure) {
  Link link;
  auto first = clean_command();
  hci::HciProgInfoRsp::Command second;

  // Another writer waits until the wait function has returned.
  std::atomic<bool> second_written{false};
  std::thread other;
  const auto answer = link.hci.write_and_wait(first, [&] {
    other = std::thread([&] {
      link.hci.write(second, false);
      second_written = true;
    });
    EXPECT_EQ(link.pty.read_exact(12), bytes_of(first));
    EXPECT_TRUE(link.pty.read_available(200ms).empty());
    EXPECT_FALSE(second_written);
    link.pty.write(CLEAN_CC);
    return link.hci.read_until(is_clean, 5.0);
  });
  other.join();
  EXPECT_TRUE(is_clean(*answer));
  EXPECT_EQ(link.pty.read_exact(4), bytes_of(second));

  // A wait that fails (a silent far end) or returns nothing leaves the lock free.
  EXPECT_THROW(link.hci.write_and_wait(first, [&] { return link.hci.read_until(is_clean, 0.2); }), DeviceIoModuleError);
  try {
    link.hci.write_and_wait(first, [] { return HciModule::EventPtr(); });
    ADD_FAILURE() << "no error";
  } catch (const error::AssertionFailure& e) {
    EXPECT_STREQ(e.what(), "Wait function must return a value");
  }
  EXPECT_TRUE(finishes_on_other_thread([&] { link.hci.write(second); }));
  link.pty.drain();
}

TEST(PacketModule, WriteLineIsBuiltWhenThePacketOrTheChecksumLoggerTakesIt) {
  Link link;
  hci::HciProgWriteData::Command cmd;
  cmd.set_mode(2);
  cmd.set_address(0x20000);
  cmd.set_seq_no(5);
  cmd.set_data(hex("01 02 03"));
  const std::vector<std::string> xor_lines = {
      "[xor_bytes] data: 01 73 f8 0b 02 00 00 02 00 05 03 01 02 03",
      "[xor_bytes] checksum: 0x87",
  };
  ASSERT_FALSE(logging::get_logger("packet.packet_module").is_enabled_for(logging::DEBUG));
  {
    // Only the checksum lines are wanted: the text form is still built, so its serialisation
    // writes them once before the write's own serialisation does.
    testing::ScopedLogCapture checksum("lib.checksum");
    link.hci.write(cmd, false);
    std::vector<std::string> twice = xor_lines;
    twice.insert(twice.end(), xor_lines.begin(), xor_lines.end());
    EXPECT_EQ(checksum.handler->messages_of("lib.checksum"), twice);
  }
  {
    testing::ScopedLogCapture packet("packet.packet_module");
    link.hci.write(cmd, false);
    EXPECT_EQ(packet.handler->messages_of("packet.packet_module"),
              std::vector<std::string>{"[PW] HciProgWriteData.Command(01 73 f8 0b 02 00 00 02 00 05 03 01 02 03 87)"});
  }
  link.pty.drain();
}

TEST(PacketModule, ConstructionNeedsAllThreeParts) {
  auto device = std::make_shared<deviceio::DeviceIoModule>(std::make_shared<testing::FakeDeviceIoEntry>());
  auto detector = std::make_shared<testing::TestFrameDetector>();
  auto factory = std::make_shared<hci::HciEventFactory>();
  struct Row {
    std::shared_ptr<deviceio::DeviceIoModule> d;
    std::shared_ptr<deviceio::DeviceIoReadDetectorBase> r;
    std::shared_ptr<base::PacketFactoryBase> f;
    const char* message;
  };
  for (const Row& row : std::vector<Row>{{nullptr, nullptr, nullptr, "device_io_module cannot be None"},
                                         {device, nullptr, nullptr, "read_detector cannot be None"},
                                         {device, detector, nullptr, "packet_factory cannot be None"}}) {
    try {
      PacketModule pm(row.d, row.r, row.f);
      ADD_FAILURE() << "no error";
    } catch (const error::AssertionFailure& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

}  // namespace
}  // namespace morvik::packet
