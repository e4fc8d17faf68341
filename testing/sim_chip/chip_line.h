// The chip's end of the serial line: the master side of a pseudo-terminal pair, made to behave
// like a UART.
//
// - Rate: the chip has its own baud rate. When the rate the host set on its port differs from it
//   by more than 2.5 %, every byte in either direction arrives garbled (see wire::garble).
// - Pacing (when on): each direction carries at most baud/10 bytes per second (8N1). Output is
//   written in pieces of about a millisecond of line time, each when its last byte would have
//   arrived; input is taken in pieces of about two milliseconds and handed on only when those
//   bytes would have fully arrived. Both keep a line clock: while bytes keep waiting, a stall of
//   the thread is made up afterwards (a UART's FIFO carries on meanwhile); after an idle line a
//   transfer starts when its bytes are there.
// - Output runs on its own thread from a queue, so the chip keeps receiving while it sends.
// - The master runs in packet mode while the chip runs: the chip learns when the host flushes its
//   input, which discards what the chip sent and the host had not read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "testing/pty_pair.h"
#include "testing/sim_chip/chip_io.h"

namespace morvik::testing::sim {

class ChipLine {
 public:
  ChipLine(PtyPair& pty, bool pacing, int baudrate);
  ~ChipLine();
  ChipLine(const ChipLine&) = delete;
  ChipLine& operator=(const ChipLine&) = delete;

  // Starts the output thread and packet mode.
  void start();
  // Wakes every wait of both threads and joins the output thread. Idempotent.
  void stop();
  // Leaves packet mode once nothing reads the line any more: the pair reads plain bytes again.
  void end_packet_mode();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Readable from the moment stop() is called (for poll()).
  int stop_fd() const { return stop_fd_; }

  // Output, from any thread. Frames may be split by the split fault.
  void send_raw(Bytes bytes);
  void send_frame(Bytes frame);
  // A boot event: a frame that passes the gate (below) on its way out.
  void send_boot_event(Bytes frame);
  // Boot events written to the line so far.
  std::size_t boot_events_written() const { return boot_events_written_.load(); }
  // A boot event waits at the closed gate.
  bool boot_event_held() const { return boot_event_held_.load(); }

  // The gate of the boot events. A host that has just opened the port discards what arrives
  // before it flushes its input: the receive thread closes the gate when it reads that open and
  // opens it at the flush. It reads the opens, and moves the gate, in a Gate scope; a boot event
  // is written in one too, and only while the gate is open and no host event waits to be read
  // (`host_events` is not readable). So a boot event that has been written went out before any
  // open that the chip reads afterwards.
  class Gate {
   public:
    explicit Gate(ChipLine& line) : line_(line), lock_(line.gate_mutex_) {}
    ~Gate() {
      lock_.unlock();
      line_.gate_cv_.notify_all();
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void open() { line_.gate_open_ = true; }
    void close() { line_.gate_open_ = false; }

   private:
    ChipLine& line_;
    std::unique_lock<std::mutex> lock_;
  };
  void watch_host_events(int host_events) { host_events_fd_ = host_events; }
  void switch_baudrate(int baudrate, std::chrono::microseconds delay);
  // Forgets all queued output (a reset); a piece being written may still complete.
  void drop_output();

  // Input, from the receive thread only: takes what the line has delivered (pacing as above),
  // at most `cap` bytes; 0 when nothing is waiting or the chip is stopping.
  std::size_t receive(std::uint8_t* buf, std::size_t cap);
  // From the receive thread, after receive(): whether the host has flushed its input since the
  // last call.
  bool take_host_flush() { return std::exchange(host_flushed_, false); }

  int baudrate() const { return baudrate_.load(std::memory_order_acquire); }
  // Sets the rate at once (a reset) and restarts both line clocks.
  void set_baudrate(int baudrate);
  bool rates_match() const;
  // For what the host sends: also a host already at the rate of a switch that was asked for and
  // is still queued behind the answer. A host switches only once it has read that answer, so on
  // a slow machine its next command must not be lost while the chip's writer is still to run.
  bool host_rate_accepted() const;

  void set_split(std::size_t piece, std::chrono::milliseconds pause);
  // From now on at most `limit` more bytes go out (-1: no limit).
  void set_silence_after(std::int64_t limit);

  std::uint64_t bytes_sent() const { return bytes_sent_.load(); }
  std::uint64_t bytes_received() const { return bytes_received_.load(); }

  // Sleeps until `t`; false when the chip is stopping.
  bool sleep_until(Clock::time_point t);

 private:
  struct Item {
    enum Kind { RAW, FRAME, BOOT_EVENT, SWITCH } kind;
    Bytes bytes;
    int baudrate = 0;
    std::chrono::microseconds delay{0};
  };
  void enqueue(Item item);
  void output_loop();
  // Writes one item; false when it was abandoned (stop or reset).
  bool write_item(const Item& item, std::uint64_t generation);
  // `gate`: the gate's lock, held while it writes (a boot event).
  bool write_bytes(const Item& item, std::uint64_t generation, std::unique_lock<std::mutex>* gate = nullptr);
  // With the gate's lock held: waits until a boot event may pass.
  bool wait_at_gate(std::unique_lock<std::mutex>& gate, std::uint64_t generation);
  bool host_events_waiting() const;
  bool write_all(const std::uint8_t* p, std::size_t n, std::uint64_t generation, std::unique_lock<std::mutex>* gate);
  // Waits until `t` unless stopping or the output generation moves on.
  bool output_wait(Clock::time_point t, std::uint64_t generation);
  Clock::duration line_time(std::size_t bytes) const;

  PtyPair& pty_;
  const bool pacing_;
  std::atomic<int> baudrate_;
  std::atomic<int> pending_baudrate_{0};  // a switch queued and not yet made; 0: none
  std::atomic<bool> stopping_{false};
  int stop_fd_ = -1;

  std::mutex mutex_;  // guards queue_ and changes of generation_
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::atomic<std::uint64_t> generation_{0};  // moves on when queued output is dropped
  std::thread output_thread_;
  std::mutex sleep_mutex_;  // the receive thread's pacing sleeps
  std::condition_variable sleep_cv_;

  // Line clocks: when each direction is next free. tx_* belong to the output thread, rx_* to
  // the receive thread; both restart through the epoch counter when the rate changes.
  std::atomic<std::uint64_t> clock_epoch_{0};
  Clock::time_point tx_free_{};
  bool tx_busy_ = false;  // output has gone out without a break
  std::uint64_t tx_epoch_ = 0;
  Clock::time_point rx_free_{};
  bool rx_busy_ = false;  // input was waiting after the last read
  std::uint64_t rx_epoch_ = 0;
  Bytes rx_packet_;  // a packet-mode read: its status byte, then the data
  bool host_flushed_ = false;

  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  int host_events_fd_ = -1;
  std::atomic<std::size_t> boot_events_written_{0};
  std::atomic<bool> boot_event_held_{false};

  std::atomic<std::size_t> split_piece_{0};
  std::atomic<std::int64_t> split_pause_ms_{0};
  std::atomic<std::int64_t> silence_budget_{-1};  // bytes still allowed out; -1: unlimited
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> bytes_received_{0};
};

}  // namespace morvik::testing::sim
