/*
 * Finds where a frame starts by its two leading bytes and how long it is by its third.
 */
#include "packet/hci/hci_event_detector.h"

#include "packet/hci/loader_commands.h"

namespace morvik::packet::hci {

std::size_t HciEventDetector::detect_drop_size(ByteView buffer) {
  std::size_t count = 0;
  // A pair needs two bytes, so the last one is never counted: 00 11 04 gives 2.
  for (std::size_t i = 0; i + 1 < buffer.size(); ++i) {
    if (buffer[i] == HCI_EVENT_PKT &&
        (buffer[i + 1] == HCI_EVT_COMMAND_COMPLETE || buffer[i + 1] == HCI_EVT_VENDOR_SPECIFIC)) {
      break;
    }
    ++count;
  }
  return count;
}

std::size_t HciEventDetector::detect_read_size(ByteView buffer) {
  if (buffer.size() < 3 || buffer[0] != HCI_EVENT_PKT) return 0;
  // May exceed what has arrived: 04 0E 04 gives 7 from three bytes.
  return static_cast<std::size_t>(buffer[2]) + 3;
}

}  // namespace morvik::packet::hci
