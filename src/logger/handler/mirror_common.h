// What the raw-traffic mirror handlers share: the bounded line queue between the logging
// threads and a writer thread, the text encodings of the wire, and the writers' time source.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvik::logger::handler {

// A FIFO of text lines with a capacity (0 or less: no bound) whose put and take never wait,
// except take_for, which waits a limited time for a line.
class LineQueue {
 public:
  explicit LineQueue(int maxsize);
  // False when the queue is full.
  bool try_put(std::string line);
  std::optional<std::string> try_take();
  // Waits up to `timeout` for a line; returns early with none once `stop` is set and wake() has
  // been called.
  std::optional<std::string> take_for(std::chrono::steady_clock::duration timeout, const std::atomic<bool>& stop);
  // Wakes a take_for() that waits, after its stop flag was set.
  void wake();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

// The bytes of `text` (UTF-8) under the named encoding; each character the encoding cannot
// represent, and each invalid UTF-8 sequence, becomes '?'. Known encodings: utf-8, ascii and
// latin-1 (common spellings, any letter case). Throws ValueError for any other name.
std::string encode_text(std::string_view text, std::string_view encoding);

// The writers' time source: a steady clock in seconds and a sleep. Tests substitute their own.
class MirrorClock {
 public:
  virtual ~MirrorClock() = default;
  virtual double now();
  virtual void sleep(double seconds);
};

// The end of a mirror's writer thread: the writer sets it as its last step; close() waits for
// it in slices that notice Ctrl+C.
class WriterDone {
 public:
  void set();
  // Waits up to `seconds` of `clock` for set(); false when the time passed first.
  bool wait(MirrorClock& clock, double seconds);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace morvik::logger::handler
