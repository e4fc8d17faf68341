// A device endpoint as the device I/O module and its receiver use it.
#pragma once

#include <cstddef>
#include <optional>

#include "lib/bytes_utils.h"

namespace morvik::deviceio {

class DeviceIoEntryBase {
 public:
  virtual ~DeviceIoEntryBase() = default;

  // Discards output not yet sent.
  virtual void clear_write_buffer() = 0;
  // Discards input that the device or its driver holds and nobody has read.
  virtual void clear_read_buffer() = 0;
  // Without arguments: at once, the bytes received so far, or no value when there are none.
  // With a size: up to `size` bytes, waiting up to `timeout` seconds.
  virtual std::optional<Bytes> read(std::optional<std::size_t> size = std::nullopt,
                                    std::optional<double> timeout = std::nullopt) = 0;
  // Sends the bytes; the number written.
  virtual std::size_t write(ByteView data) = 0;
  virtual bool can_read() = 0;
  virtual bool can_write() = 0;
};

}  // namespace morvik::deviceio
