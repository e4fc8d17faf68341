#include "testing/sim_chip/chip_line.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "testing/sim_chip/wire_codec.h"

namespace morvik::testing::sim {
namespace {
// After the line was idle, a late start of up to this much is still made up.
constexpr auto CLOCK_SLACK = std::chrono::milliseconds(5);
// While bytes were waiting all along, a stall of the thread is made up up to this much.
constexpr auto CATCH_UP = std::chrono::milliseconds(250);

// Where a transfer of the next bytes begins on the line clock `free_at`: right after the last
// one when the line has been busy without a break, else now (allowing for a short late start).
Clock::time_point line_begin(Clock::time_point free_at, bool busy, Clock::time_point now) {
  if (free_at >= now) return free_at;
  if (now - free_at <= (busy ? CATCH_UP : CLOCK_SLACK)) return free_at;
  return now;
}
}  // namespace

ChipLine::ChipLine(PtyPair& pty, bool pacing, int baudrate) : pty_(pty), pacing_(pacing), baudrate_(baudrate) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ChipLine::~ChipLine() {
  stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void ChipLine::start() {
  int on = 1;
  ::ioctl(pty_.master_fd(), TIOCPKT, &on);
  output_thread_ = std::thread(&ChipLine::output_loop, this);
}

void ChipLine::end_packet_mode() {
  int off = 0;
  ::ioctl(pty_.master_fd(), TIOCPKT, &off);
}

void ChipLine::stop() {
  if (!stopping_.exchange(true, std::memory_order_acq_rel)) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(stop_fd_, &one, sizeof one);
  }
  {
    std::lock_guard lock(mutex_);
  }
  cv_.notify_all();
  {
    std::lock_guard lock(sleep_mutex_);
  }
  sleep_cv_.notify_all();
  {
    std::lock_guard lock(gate_mutex_);
  }
  gate_cv_.notify_all();
  if (output_thread_.joinable() && output_thread_.get_id() != std::this_thread::get_id()) output_thread_.join();
}

void ChipLine::enqueue(Item item) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void ChipLine::send_raw(Bytes bytes) { enqueue(Item{Item::RAW, std::move(bytes)}); }
void ChipLine::send_frame(Bytes frame) { enqueue(Item{Item::FRAME, std::move(frame)}); }
void ChipLine::send_boot_event(Bytes frame) { enqueue(Item{Item::BOOT_EVENT, std::move(frame)}); }
void ChipLine::switch_baudrate(int baudrate, std::chrono::microseconds delay) {
  pending_baudrate_.store(baudrate, std::memory_order_release);
  enqueue(Item{Item::SWITCH, {}, baudrate, delay});
}

void ChipLine::drop_output() {
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    pending_baudrate_.store(0, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  cv_.notify_all();
  // Without the gate's lock, which the receive thread may hold here (a reset file read with the
  // host's events): a wait at the gate that misses this looks again within its time-out.
  gate_cv_.notify_all();
}

void ChipLine::set_baudrate(int baudrate) {
  pending_baudrate_.store(0, std::memory_order_release);
  baudrate_.store(baudrate, std::memory_order_release);
  clock_epoch_.fetch_add(1, std::memory_order_acq_rel);
}

namespace {
bool within_tolerance(long long host, long long chip) { return std::llabs(host - chip) * 1000 <= chip * 25; }
}  // namespace

bool ChipLine::rates_match() const {
  long long host = 0;
  try {
    host = pty_.host_baudrate();
  } catch (const std::exception&) {
    return false;
  }
  return within_tolerance(host, baudrate());
}

bool ChipLine::host_rate_accepted() const {
  if (rates_match()) return true;
  const int pending = pending_baudrate_.load(std::memory_order_acquire);
  if (pending == 0) return false;
  try {
    return within_tolerance(pty_.host_baudrate(), pending);
  } catch (const std::exception&) {
    return false;
  }
}

void ChipLine::set_split(std::size_t piece, std::chrono::milliseconds pause) {
  split_piece_.store(piece);
  split_pause_ms_.store(pause.count());
}

void ChipLine::set_silence_after(std::int64_t limit) { silence_budget_.store(limit); }

Clock::duration ChipLine::line_time(std::size_t bytes) const {
  const double ns = static_cast<double>(bytes) * 1e10 / std::max(1, baudrate());
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::llround(ns)));
}

bool ChipLine::sleep_until(Clock::time_point t) {
  std::unique_lock lock(sleep_mutex_);
  sleep_cv_.wait_until(lock, t, [&] { return stopping(); });
  return !stopping();
}

bool ChipLine::output_wait(Clock::time_point t, std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, t, [&] { return stopping() || generation_.load() != generation; });
  return !stopping() && generation_.load() == generation;
}

void ChipLine::output_loop() {
  for (;;) {
    Item item;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty()) tx_busy_ = false;  // the line goes idle
      cv_.wait(lock, [&] { return stopping() || !queue_.empty(); });
      if (stopping()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      generation = generation_.load();
    }
    write_item(item, generation);
  }
}

bool ChipLine::write_item(const Item& item, std::uint64_t generation) {
  if (item.kind == Item::SWITCH) {
    if (!output_wait(Clock::now() + item.delay, generation)) return false;
    set_baudrate(item.baudrate);
    return true;
  }
  if (item.kind == Item::BOOT_EVENT) {
    std::unique_lock gate(gate_mutex_);
    if (!wait_at_gate(gate, generation) || !write_bytes(item, generation, &gate)) return false;
    boot_events_written_.fetch_add(1);
    return true;
  }
  return write_bytes(item, generation);
}

bool ChipLine::wait_at_gate(std::unique_lock<std::mutex>& gate, std::uint64_t generation) {
  for (;;) {
    boot_event_held_.store(!gate_open_);
    if (stopping() || generation_.load() != generation) break;
    if (gate_open_ && !host_events_waiting()) return true;
    // The receive thread wakes this wait when it has read host events or moved the gate.
    gate_cv_.wait_for(gate, std::chrono::milliseconds(20));
  }
  boot_event_held_.store(false);
  return false;
}

bool ChipLine::host_events_waiting() const {
  if (host_events_fd_ < 0) return false;
  pollfd p{host_events_fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool ChipLine::write_bytes(const Item& item, std::uint64_t generation, std::unique_lock<std::mutex>* gate) {
  const std::size_t size = item.bytes.size();
  std::size_t piece = pacing_ ? static_cast<std::size_t>(std::clamp(baudrate() / 10000, 1, 512)) : size;
  const std::size_t split = item.kind == Item::RAW ? 0 : split_piece_.load();
  if (split > 0) piece = std::min(piece, split);
  std::size_t off = 0;
  while (off < size) {
    const std::size_t n = std::min(piece, size - off);
    if (pacing_) {
      const std::uint64_t epoch = clock_epoch_.load(std::memory_order_acquire);
      if (tx_epoch_ != epoch) {
        tx_epoch_ = epoch;
        tx_free_ = Clock::time_point{};
        tx_busy_ = false;
      }
      tx_free_ = line_begin(tx_free_, tx_busy_, Clock::now()) + line_time(n);
      tx_busy_ = true;
      // Bytes reach the far end when their last bit has crossed the line.
      if (!output_wait(tx_free_, generation)) return false;
    }
    if (!write_all(item.bytes.data() + off, n, generation, gate)) return false;
    off += n;
    if (split > 0 && off < size) {
      if (!output_wait(Clock::now() + std::chrono::milliseconds(split_pause_ms_.load()), generation)) return false;
      tx_busy_ = false;  // the pause leaves the line idle
    }
  }
  return true;
}

bool ChipLine::write_all(const std::uint8_t* p, std::size_t n, std::uint64_t generation,
                         std::unique_lock<std::mutex>* gate) {
  // A silenced chip drops what exceeds its budget.
  std::int64_t budget = silence_budget_.load();
  std::size_t allowed = n;
  while (budget >= 0) {
    allowed = std::min<std::size_t>(n, static_cast<std::size_t>(budget));
    if (silence_budget_.compare_exchange_weak(budget, budget - static_cast<std::int64_t>(allowed))) break;
  }
  if (allowed == 0) return true;
  Bytes garbled;
  if (!rates_match()) {
    garbled.assign(p, p + allowed);
    for (auto& b : garbled) b = wire::garble(b);
    p = garbled.data();
  }
  std::size_t done = 0;
  while (done < allowed) {
    const ssize_t w = ::write(pty_.master_fd(), p + done, allowed - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      bytes_sent_.fetch_add(static_cast<std::uint64_t>(w));
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    // The far end is not reading and the line's buffer is full: wait for room.
    if (stopping() || generation_.load() != generation) return false;
    pollfd fds[2] = {{pty_.master_fd(), POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
    // The gate is let go meanwhile: the receive thread needs it to read the host's events,
    // and a reset may be among them.
    if (gate) gate->unlock();
    ::poll(fds, 2, 20);
    if (gate) gate->lock();
  }
  return true;
}

std::size_t ChipLine::receive(std::uint8_t* buf, std::size_t cap) {
  if (stopping() || cap == 0) return 0;
  std::size_t chunk = cap;
  if (pacing_) chunk = std::clamp<std::size_t>(static_cast<std::size_t>(baudrate() / 5000), 8, cap);
  // In packet mode a read gives the line's status byte alone, or TIOCPKT_DATA and data.
  rx_packet_.resize(chunk + 1);
  const ssize_t r = ::read(pty_.master_fd(), rx_packet_.data(), rx_packet_.size());
  if (r <= 0) {
    rx_busy_ = false;
    return 0;
  }
  if (rx_packet_[0] != TIOCPKT_DATA) {
    if (rx_packet_[0] & TIOCPKT_FLUSHREAD) host_flushed_ = true;
    return 0;
  }
  const auto n = static_cast<std::size_t>(r) - 1;
  std::copy_n(rx_packet_.begin() + 1, n, buf);
  if (pacing_) {
    const std::uint64_t epoch = clock_epoch_.load(std::memory_order_acquire);
    if (rx_epoch_ != epoch) {
      rx_epoch_ = epoch;
      rx_free_ = Clock::time_point{};
      rx_busy_ = false;
    }
    rx_free_ = line_begin(rx_free_, rx_busy_, Clock::now()) + line_time(n);
    // Bytes still waiting behind these mean the line stays busy: a stall of this thread before
    // the next read is made up rather than lost.
    int waiting = 0;
    rx_busy_ = ioctl(pty_.master_fd(), FIONREAD, &waiting) == 0 && waiting > 0;
    if (!sleep_until(rx_free_)) return 0;
  }
  if (!host_rate_accepted()) {
    for (std::size_t i = 0; i < n; ++i) buf[i] = wire::garble(buf[i]);
  }
  bytes_received_.fetch_add(n);
  return n;
}

}  // namespace morvik::testing::sim
