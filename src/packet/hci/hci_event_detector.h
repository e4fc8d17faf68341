// Finds HCI event frames in the loader's byte stream: Command Complete (04 0E) and vendor
// specific (04 FF) events. Stateless: one instance serves any number of reads.
#pragma once

#include <cstddef>

#include "deviceio/device_io_read_detector_base.h"
#include "lib/bytes_utils.h"

namespace morvik::packet::hci {

class HciEventDetector : public deviceio::DeviceIoReadDetectorBase {
 public:
  // Bytes in front of the first frame-start pair (04 0E or 04 FF). Without a pair, all bytes but
  // the last, which may be the 04 of a frame still arriving; 0 for an empty buffer.
  std::size_t detect_drop_size(ByteView buffer) override;
  // Length of the frame at the front (byte 2 + 3), or 0 while fewer than 3 bytes are there or
  // the first is not 04.
  std::size_t detect_read_size(ByteView buffer) override;
};

}  // namespace morvik::packet::hci
