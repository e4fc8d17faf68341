// The abstract packet: bytes on the wire, its length and the two printable forms that log lines
// and error messages use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/bytes_utils.h"

namespace morvik::packet::base {

// Every concrete packet class P also offers `static P from_bytes(ByteView data)`, which gives a
// new instance of exactly P holding its own copy of `data` (C++ has no virtual static).
class PacketDataBase {
 public:
  virtual ~PacketDataBase() = default;

  // The packet as it goes on the wire. Not const: serialising runs the packet's hook, which
  // brings computed fields (length, checksum) up to date in the packet itself.
  virtual Bytes to_bytes() = 0;

  // The class name with the names of the classes it is nested in, joined by dots
  // ("HciProgWriteData.Command"), without any namespace.
  virtual std::string_view qualified_name() const = 0;

  // Number of bytes that to_bytes() gives; its failure reaches the caller.
  std::size_t packet_length();

  // "Name(01 70 f8 00)"; on a serialisation failure "Name(<to_bytes error: message>)".
  // Never fails (a Ctrl+C interrupt still passes).
  std::string text_form();

  // "Name(length=4, hex=01 70 f8 00)", with the same error text as text_form().
  std::string printed_form();

 protected:
  PacketDataBase() = default;
  PacketDataBase(const PacketDataBase&) = default;
  PacketDataBase& operator=(const PacketDataBase&) = default;
  PacketDataBase(PacketDataBase&&) = default;
  PacketDataBase& operator=(PacketDataBase&&) = default;
};

// True when the packet is a P or of a class derived from P: how a reader matches an awaited
// answer by its packet class.
template <class P>
bool is_instance(const PacketDataBase& packet) {
  return dynamic_cast<const P*>(&packet) != nullptr;
}

}  // namespace morvik::packet::base
