// The abstract parser that turns one received frame into one packet object.
#pragma once

#include <memory>

#include "lib/bytes_utils.h"
#include "packet/base/packet_data_base.h"

namespace morvik::packet::base {

class PacketFactoryBase {
 public:
  virtual ~PacketFactoryBase() = default;
  // `data` is one whole frame; the packet holds its own copy of it.
  virtual std::unique_ptr<PacketDataBase> create_packet(ByteView data) const = 0;
};

}  // namespace morvik::packet::base
