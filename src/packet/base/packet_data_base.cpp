#include "packet/base/packet_data_base.h"

#include <exception>

#include <fmt/format.h>

#include "error/plain_errors.h"

namespace morvik::packet::base {
namespace {

// Runs `form` on the serialised bytes; any failure turns into the error text instead.
template <class Form>
std::string format_or_error(PacketDataBase& packet, Form form) {
  std::string message;
  try {
    return form(packet.to_bytes());
  } catch (const error::BaseException&) {
    throw;  // an interrupt is no serialisation failure
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown error";
  }
  return fmt::format("{}(<to_bytes error: {}>)", packet.qualified_name(), message);
}

}  // namespace

std::size_t PacketDataBase::packet_length() { return to_bytes().size(); }

std::string PacketDataBase::text_form() {
  return format_or_error(*this, [this](const Bytes& bytes) {
    return fmt::format("{}({})", qualified_name(), lib::bytes_to_hex(bytes));
  });
}

std::string PacketDataBase::printed_form() {
  return format_or_error(*this, [this](const Bytes& bytes) {
    const std::size_t length = packet_length();
    return fmt::format("{}(length={}, hex={})", qualified_name(), length, lib::bytes_to_hex(bytes));
  });
}

}  // namespace morvik::packet::base
