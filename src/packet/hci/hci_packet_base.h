// The byte buffer under every HCI command and event class.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/bytes_utils.h"
#include "packet/base/packet_data_base.h"

namespace morvik::packet::hci {

enum class HciFormat;
template <HciFormat F>
class HciProperty;

// `payload` holds the whole packet from its indicator byte on and never shrinks;
// `valid_payload_size` leading bytes of it are what to_bytes() emits. Bytes kept beyond the valid
// size stay, are still seen by field reads and come back when the valid size grows over them.
class HciPacketBase : public base::PacketDataBase {
 public:
  static constexpr std::string_view QUALIFIED_NAME = "HciPacketBase";

  HciPacketBase() = default;

  const Bytes& payload() const { return payload_; }
  std::size_t valid_payload_size() const { return valid_payload_size_; }

  // Zero-extends the buffer to new_size when it is shorter, then emits exactly new_size bytes.
  void adjust_payload_size(std::size_t new_size);

  // Runs the serialisation hook, then copies out the valid bytes.
  Bytes to_bytes() final;

  static HciPacketBase from_bytes(ByteView data);

  std::string_view qualified_name() const override { return QUALIFIED_NAME; }

 protected:
  // Run at the start of every serialisation; command classes compute their header, size and
  // checksum here. Running it again on an unchanged packet must give the same bytes.
  virtual void update_before_to_bytes() {}

  // Installs a copy of `data` as the whole, valid buffer.
  void assign_bytes(ByteView data);

 private:
  template <HciFormat F>
  friend class HciProperty;

  Bytes payload_;
  std::size_t valid_payload_size_ = 0;
};

// Gives each packet class its qualified name and its own from_bytes:
//   class HciEvent : public HciPacketClass<HciEvent, HciPacket> { QUALIFIED_NAME = "HciEvent" ...
template <class Derived, class Base>
class HciPacketClass : public Base {
 public:
  static Derived from_bytes(ByteView data) {
    Derived packet;
    packet.assign_bytes(data);
    return packet;
  }
  std::string_view qualified_name() const override { return Derived::QUALIFIED_NAME; }
};

}  // namespace morvik::packet::hci
