/*
 * Checks a pseudo-terminal pair against the real port class. The port opens the pair's link first,
 * which puts its settings on the line, and bytes then pass through the pair both ways.
 */
#include "platform/serial_port_posix.h"
#include "testing/pty_pair.h"

#include <gtest/gtest.h>

#include "platform/serial_port.h"

namespace morvik::testing {
namespace {

TEST(PtyPair, RawBytesPassBothWaysAndTheHostSettingsAreVisible) {
  PtyPair pty;
  platform::PosixSerialPort port({pty.port(), 921600, 0.5, 1.0, false});
  EXPECT_EQ(pty.host_baudrate(), 921600);
  EXPECT_TRUE(pty.host_raw_8n1());

  // These include values a line in cooked mode would act on or change, such as 0x03 (interrupt),
  // 0x0D (carriage return) and 0x11/0x13 (flow control).
  const Bytes all = {0x00, 0x03, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0xFF};
  EXPECT_EQ(port.write(all), all.size());
  EXPECT_EQ(pty.read_exact(all.size()), all);
  pty.write(all);
  EXPECT_EQ(port.read(all.size()), all);
}

TEST(PtyPair, ReadReturnsWhatCameWhenTheTimeoutPasses) {
  PtyPair pty;
  platform::PosixSerialPort port({pty.port(), 115200, 0.2, 1.0, false});
  pty.write(Bytes{1, 2, 3});
  // Three of the eight bytes exist, so this read ends by the 0.2 s time-out.
  EXPECT_EQ(port.read(8), (Bytes{1, 2, 3}));
  EXPECT_TRUE(port.read(4).empty());
}

TEST(PtyPair, VanishedPortFailsOpenAndWrite) {
  PtyPair pty;
  platform::PosixSerialPort port({pty.port(), 115200, 0.0, 1.0, false});
  pty.vanish();
  EXPECT_THROW(port.write(Bytes{1}), platform::SerialPortError);
  EXPECT_THROW(platform::PosixSerialPort({pty.port(), 115200, 0.0, 1.0, false}), platform::SerialPortError);
}

}  // namespace
}  // namespace morvik::testing
