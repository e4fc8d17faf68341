/*
 * Moves packets between a byte device and its callers, with a queue for those read but not wanted.
 * Reads try the queue first, then read_new, which takes one frame and has the factory parse it.
 * Writes serialise first, then take the lock, drop earlier input if asked, and send.
 */
#include "packet/packet_module.h"

#include <chrono>

#include "error/zorvane_error.h"
#include "logger/logging.h"

namespace morvik::packet {
namespace {

using error::PacketModuleError;
using error::PacketModuleErrorCode;

logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("packet.packet_module");
  return l;
}

logging::Logger& checksum_log() {
  static logging::Logger& l = logging::get_logger("lib.checksum");
  return l;
}

// Formatting a packet runs its serialisation hook, whose checksum lines belong in the log as much
// as the packet line itself. With the packet line unwanted, a command is still serialised for
// those lines, but no text is built; an event's serialisation logs nothing.
void log_packet(const char* tag, base::PacketDataBase& packet, bool is_command = false) {
  if (log().is_enabled_for(logging::DEBUG)) {
    log().debug("[{}] {}", tag, packet.text_form());
  } else if (is_command && checksum_log().is_enabled_for(logging::DEBUG)) {
    try {
      (void)packet.to_bytes();
    } catch (const std::exception&) {
      // The text form would have shown the failure; the write itself reports it.
    }
  }
}

}  // namespace

PacketModule::PacketModule(std::shared_ptr<deviceio::DeviceIoModule> device_io_module,
                           std::shared_ptr<deviceio::DeviceIoReadDetectorBase> read_detector,
                           std::shared_ptr<base::PacketFactoryBase> packet_factory)
    : device_io_module_(std::move(device_io_module)),
      read_detector_(std::move(read_detector)),
      packet_factory_(std::move(packet_factory)) {
  // The checks test the members because the parameters have already been moved from; the first
  // missing part is the one reported.
  error::ensure(device_io_module_ != nullptr, "device_io_module cannot be None");
  error::ensure(read_detector_ != nullptr, "read_detector cannot be None");
  error::ensure(packet_factory_ != nullptr, "packet_factory cannot be None");
}

PacketModule::PacketPtr PacketModule::read_new(lib::Number timeout) {
  const Bytes data = device_io_module_->read(*read_detector_, timeout);
  auto& lg = log();
  if (lg.is_enabled_for(logging::DEBUG)) lg.debug("[{}] {}", LOG_READ, lib::bytes_to_hex(data));
  PacketPtr packet = packet_factory_->create_packet(data);
  log_packet(LOG_CREATE_PACKET, *packet);
  return packet;
}

PacketModule::PacketPtr PacketModule::read_one(lib::Number timeout) {
  if (!unmatched_packets_.empty()) {
    PacketPtr packet = std::move(unmatched_packets_.front());
    unmatched_packets_.pop_front();
    log_packet(LOG_POP_UNMATCHED, *packet);
    return packet;
  }
  PacketPtr packet = read_new(timeout);
  log_packet(LOG_OUTPUT_PACKET, *packet);
  return packet;
}

PacketModule::PacketPtr PacketModule::read_until(const CheckFunction& check_function, lib::Number timeout) {
  using Clock = std::chrono::steady_clock;
  // Started before the queue scan, so time spent in check_function counts against the time-out
  // too.
  const auto start = Clock::now();
  const double timeout_s = timeout.seconds();

  for (auto it = unmatched_packets_.begin(); it != unmatched_packets_.end(); ++it) {
    if (check_function(**it)) {
      // Moved out before erase destroys the slot; the iterator is invalid afterwards, so the loop
      // must end here.
      PacketPtr packet = std::move(*it);
      unmatched_packets_.erase(it);
      log_packet(LOG_POP_UNMATCHED, *packet);
      return packet;
    }
  }

  for (;;) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Also keeps the remainder passed to read_new above zero, since the device read takes 0 as no
    // limit. With 5.0 s allowed and 1.2 s gone, the next read gets 3.8 s; with 0 allowed, the
    // first pass throws before touching the device.
    if (elapsed >= timeout_s) {
      throw PacketModuleError("Timeout waiting for packet", PacketModuleErrorCode::READ_UNTIL_TIMEOUT);
    }
    PacketPtr packet = read_new(lib::Number(timeout_s - elapsed));
    if (check_function(*packet)) {
      log_packet(LOG_OUTPUT_PACKET, *packet);
      return packet;
    }
    // The local pointer is empty after the move, so the log line goes through back().
    unmatched_packets_.push_back(std::move(packet));
    log_packet(LOG_APPEND_UNMATCHED, *unmatched_packets_.back());
  }
}

Bytes PacketModule::serialise_for_write(base::PacketDataBase& packet) {
  log_packet(LOG_WRITE, packet, /*is_command=*/true);
  // This is a second serialisation when log_packet has already made one, so the logged bytes match
  // the sent ones only if the hook is repeatable.
  return packet.to_bytes();
}

void PacketModule::write_locked(base::PacketDataBase& packet, const Bytes& data, bool is_clean_read_buffer) {
  if (is_clean_read_buffer) {
    // Cleared before the write, not after: an answer to this command could already have arrived by
    // then and would be lost.
    device_io_module_->clear_read_buffer();
    unmatched_packets_.clear();
  }
  const std::size_t written = device_io_module_->write(data);
  if (written != data.size()) {
    throw PacketModuleError(fmt::format("Partial write: {}/{} bytes, packet: {}, data: {}", written, data.size(),
                                        packet.text_form(), lib::bytes_to_hex(data)),
                            PacketModuleErrorCode::WRITE_NOT_ENTIRELY);
  }
}

void PacketModule::write(base::PacketDataBase& packet, bool is_clean_read_buffer) {
  // Done before the lock and the clearing, so a packet that fails to serialise leaves the queue
  // and the read buffer untouched.
  const Bytes data = serialise_for_write(packet);
  std::lock_guard lock(write_lock_);
  write_locked(packet, data, is_clean_read_buffer);
}

}  // namespace morvik::packet
