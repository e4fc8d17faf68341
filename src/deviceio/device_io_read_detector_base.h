// Frame detector that DeviceIoModule::read drives to take one whole frame from its buffer.
// Both calls run on the reader's thread with the buffer locked; they only inspect it.
#pragma once

#include <cstddef>

#include "lib/bytes_utils.h"

namespace morvik::deviceio {

class DeviceIoReadDetectorBase {
 public:
  virtual ~DeviceIoReadDetectorBase() = default;

  // How many bytes at the front can never belong to a frame (0 keeps everything).
  virtual std::size_t detect_drop_size(ByteView buffer) = 0;
  // After the drop: the whole length of the frame at the front once it can be told (it may
  // exceed the bytes at hand), 0 while it cannot be told yet.
  virtual std::size_t detect_read_size(ByteView buffer) = 0;
};

}  // namespace morvik::deviceio
