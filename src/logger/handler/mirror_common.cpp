/*
 * Carries lines from logging threads to a writer thread and helps that thread encode them, keep
 * time and report its end. Producers put lines without waiting, while the writer sleeps in
 * take_for() until a line, the stop flag or the time limit ends its wait. To shut down, the flag
 * is set first, then wake() is called, then WriterDone is waited on.
 */
#include "logger/handler/mirror_common.h"

#include "lib/interrupt.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "error/plain_errors.h"
#include "lib/text_utils.h"

namespace morvik::logger::handler {

LineQueue::LineQueue(int maxsize) : capacity_(maxsize > 0 ? static_cast<std::size_t>(maxsize) : 0) {}

bool LineQueue::try_put(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // The line is taken by value, so a caller that wants to retry after a refusal must pass a
    // copy, not move it in.
    if (capacity_ != 0 && lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> LineQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<std::string> LineQueue::take_for(std::chrono::steady_clock::duration timeout,
                                               const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || stop.load(); });
  // The queue decides, not the stop flag: a line already waiting is handed out even after stop.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void LineQueue::wake() {
  { std::lock_guard lock(mutex_); }  // a waiter between its test and its wait sees the flag
  cv_.notify_all();
}

std::size_t LineQueue::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

namespace {

enum class Encoding { UTF8, ASCII, LATIN1 };

Encoding encoding_by_name(std::string_view name) {
  std::string key;
  for (const char c : name) {
    // Spellings fold together, "ISO-8859-1" to "iso88591". The unsigned cast matters because
    // tolower() is undefined for negative values.
    if (c != '-' && c != '_' && c != ' ') key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (key == "utf8") return Encoding::UTF8;
  if (key == "ascii" || key == "usascii") return Encoding::ASCII;
  if (key == "latin1" || key == "iso88591" || key == "l1") return Encoding::LATIN1;
  throw error::ValueError(fmt::format("unknown encoding: {}", name));
}

}  // namespace

std::string encode_text(std::string_view text, std::string_view encoding) {
  const Encoding enc = encoding_by_name(encoding);
  // The decoding below takes each sequence length from its lead byte and relies on whole, valid
  // sequences from here.
  std::string valid = lib::sanitize_utf8(text);
  if (enc == Encoding::UTF8) return valid;
  const char32_t limit = enc == Encoding::ASCII ? 0x7F : 0xFF;
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b0 = static_cast<unsigned char>(valid[i]);
    std::size_t len = 1;
    char32_t cp = b0;
    if (b0 >= 0xF0) {
      len = 4, cp = b0 & 0x07;
    } else if (b0 >= 0xE0) {
      len = 3, cp = b0 & 0x0F;
    } else if (b0 >= 0xC0) {
      len = 2, cp = b0 & 0x1F;
    }
    // Each continuation byte adds six bits: "é" is C3 A9, so 0x03 shifted by six plus 0x29 gives
    // 0xE9. Latin-1 emits that as one byte; ASCII, with its limit of 0x7F, emits '?'.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(cp <= limit ? static_cast<char>(cp) : '?');
    i += len;
  }
  return out;
}

double MirrorClock::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void MirrorClock::sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(lib::clock_duration(seconds));
}

void WriterDone::set() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a waiter cannot miss it between testing done_ and starting to wait.
    done_ = true;
  }
  cv_.notify_all();
}

bool WriterDone::wait(MirrorClock& clock, double seconds) {
  const double until = clock.now() + seconds;
  std::unique_lock lock(mutex_);
  // done_ is tested before the time, so a wait of 0 seconds simply polls it.
  while (!done_) {
    if (clock.now() >= until) return false;
    cv_.wait_for(lock, lib::INTERRUPT_SLICE);
    // The interrupt check runs unlocked so that it never holds up set(); done_ is tested again
    // after relocking.
    lock.unlock();
    lib::check_interrupt();
    lock.lock();
  }
  return true;
}

}  // namespace morvik::logger::handler
