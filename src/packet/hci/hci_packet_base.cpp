/*
 * Keeps a packet's byte buffer together with the count of leading bytes that serialisation emits;
 * each change made here leaves that count within the buffer.
 */
#include "packet/hci/hci_packet_base.h"

namespace morvik::packet::hci {

void HciPacketBase::adjust_payload_size(std::size_t new_size) {
  if (payload_.size() < new_size) payload_.resize(new_size, 0);
  valid_payload_size_ = new_size;
}

Bytes HciPacketBase::to_bytes() {
  // Must come before the copy, because the hook may grow the buffer and change the valid size.
  update_before_to_bytes();
  return Bytes(payload_.begin(), payload_.begin() + static_cast<std::ptrdiff_t>(valid_payload_size_));
}

HciPacketBase HciPacketBase::from_bytes(ByteView data) {
  HciPacketBase packet;
  packet.assign_bytes(data);
  return packet;
}

void HciPacketBase::assign_bytes(ByteView data) {
  payload_.assign(data.begin(), data.end());
  valid_payload_size_ = payload_.size();
}

}  // namespace morvik::packet::hci
