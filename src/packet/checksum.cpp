/*
 * Folds a buffer into one byte by XOR, tracing input and result; the pointer overload rules out
 * null, then forwards to the view overload.
 */
#include "packet/checksum.h"

#include "error/plain_errors.h"
#include "logger/logging.h"

namespace morvik::packet {
namespace {
logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("lib.checksum");
  return l;
}
}  // namespace

std::uint8_t xor_bytes(ByteView data) {
  auto& lg = log();
  // Asked once per call, so the hex text of the data is built only when debug is enabled.
  const bool debug = lg.is_enabled_for(logging::DEBUG);
  if (debug) lg.debug("[xor_bytes] data: {}", lib::bytes_to_hex(data));
  std::uint8_t checksum = 0;
  for (std::uint8_t b : data) checksum ^= b;
  if (debug) lg.debug("[xor_bytes] checksum: 0x{:02X}", checksum);
  return checksum;
}

std::uint8_t xor_bytes(const Bytes* data) {
  if (!data) {
    log().debug("[xor_bytes] data: {}", lib::bytes_to_hex(data));
    throw error::ValueError("xor_bytes: no data");
  }
  return xor_bytes(ByteView(*data));
}

}  // namespace morvik::packet
