/*
 * Runs a simulated chip on one receive thread, which polls the pseudo-terminal, a stop descriptor,
 * an eventfd for requested resets and an inotify descriptor for port opens and reset-file changes.
 * Received bytes go to the boot ROM or the loader according to the state; a finished boot ROM
 * leads through BOOTING to LOADER, and a reset enters BOOT_ROM or BOOTING. Output leaves through
 * the line, and a boot event is held there until the host is taken to be reading. Calls from other
 * threads share memory, faults and the log under separate mutexes, while pull_reset queues its
 * request and waits for the receive thread.
 */
#include "testing/sim_chip/sim_chip.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "error/plain_errors.h"
#include "testing/sim_chip/boot_rom.h"
#include "testing/sim_chip/chip_line.h"
#include "testing/sim_chip/loader.h"
#include "testing/sim_chip/memory_model.h"
#include "testing/sim_chip/wire_codec.h"

namespace morvik::testing::sim {

namespace {
// A timer set to this value is disarmed: it drops out of std::min in next_deadline and no clock
// reading reaches it.
constexpr auto NEVER = Clock::time_point::max();
// A host that has opened the port and not flushed its input this long after is taken to read
// without flushing.
constexpr auto FLUSH_WAIT = std::chrono::seconds(5);

// White space is dropped wherever it stands and case is ignored, so " Boot\n" gives BOOT_ROM.
// Empty or unknown text gives nullopt, which the reset-file handler replaces with the configured
// mode.
std::optional<ChipMode> mode_from_text(std::string text) {
  std::string word;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (word == "rom" || word == "bboot" || word == "boot") return ChipMode::BOOT_ROM;
  if (word == "normal" || word == "resident") return ChipMode::RESIDENT;
  return std::nullopt;
}
}  // namespace

class SimChip::Impl final : public ChipIo {
 public:
  Impl(PtyPair& pty, ChipConfig cfg)
      : pty_(pty),
        config(std::move(cfg)),
        memory_(config.ram_buffer, config.rram, config.flash),
        line_(pty, config.pacing, config.mode == ChipMode::BOOT_ROM ? config.rom_baudrate : config.loader_baudrate),
        rom_(*this, config),
        loader_(*this, config, memory_, memory_mutex_) {
    control_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (control_fd_ < 0 || inotify_fd_ < 0) {
      // The destructor does not run when a constructor throws, so the descriptors have to be
      // closed here.
      close_fds();
      throw error::RuntimeError("simulated chip: no event descriptors left");
    }
    // The host opening the port shows as an open of the slave device.
    slave_watch_ = inotify_add_watch(inotify_fd_, pty.slave_path().c_str(), IN_OPEN);
    line_.watch_host_events(inotify_fd_);
    if (!config.reset_file.empty()) {
      const auto dir = config.reset_file.has_parent_path() ? config.reset_file.parent_path() : std::filesystem::path(".");
      // The folder is watched, not the file, so the file may be created later or replaced by a
      // rename. A bare file name has no parent path and watches ".".
      reset_watch_ = inotify_add_watch(inotify_fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
      reset_name_ = config.reset_file.filename().string();
      if (reset_watch_ < 0) {
        close_fds();
        throw error::ValueError(fmt::format("cannot watch the reset file's folder {}", dir.string()));
      }
    }
    shared_faults_ = config.faults;
    apply_line_faults(shared_faults_);
    const auto now = Clock::now();
    if (config.mode == ChipMode::BOOT_ROM) {
      rom_.enter(now);
      state_.store(ChipState::BOOT_ROM);
    } else {
      loader_.reset();
      state_.store(ChipState::LOADER);
    }
  }

  ~Impl() override {
    // The receive thread polls these descriptors, so it must have ended before they are closed.
    stop();
    close_fds();
  }

  void close_fds() {
    if (control_fd_ >= 0) ::close(control_fd_);
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    control_fd_ = inotify_fd_ = -1;
  }

  // Separate from the constructor so that run() starts only when every member, including those
  // declared further down, has been built.
  void start() {
    line_.start();
    thread_ = std::thread(&Impl::run, this);
  }

  void stop() {
    line_.stop();
    // A thread cannot join itself, so a stop made from the on_received callback skips the join. A
    // second call finds nothing left to join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
      line_.end_packet_mode();
    }
    {
      // Set under the mutex that pull_reset waits with, so a waiting caller cannot miss the change
      // and is released although its reset may not have run.
      std::lock_guard lock(control_mutex_);
      stopped_ = true;
    }
    control_cv_.notify_all();
  }

  // ChipIo: called on the receive thread.
  void send_raw(Bytes bytes) override { line_.send_raw(std::move(bytes)); }
  void send_frame(Bytes frame) override { line_.send_frame(std::move(frame)); }
  void switch_baudrate(int baudrate, std::chrono::microseconds delay) override {
    line_.switch_baudrate(baudrate, delay);
  }
  void note_received(ReceivedItem::Kind kind, const std::uint8_t* data, std::size_t n) override {
    ReceivedItem item{kind, Bytes(data, data + n), Clock::now()};
    // The callback runs on the receive thread, before the item is logged and without the log
    // mutex. It may therefore call received(), but will not find this item there yet.
    if (config.on_received) config.on_received(item);
    std::lock_guard lock(log_mutex_);
    log_.push_back(std::move(item));
    while (log_.size() > config.log_limit) log_.pop_front();
  }
  const ChipFaults& faults() const override { return active_faults_; }
  // Sleeps in pieces of at most 5 ms, so 12 ms takes about 5, 5 and 2, and returns false when a
  // stop or a requested reset cuts it short. The reset itself can run only after the caller has
  // returned to the poll loop, because both use this thread.
  bool busy_for(std::chrono::microseconds duration) override {
    const auto until = Clock::now() + duration;
    for (;;) {
      if (line_.stopping() || reset_pending_.load()) return false;
      const auto now = Clock::now();
      if (now >= until) return true;
      line_.sleep_until(std::min(until, now + std::chrono::milliseconds(5)));
    }
  }

  // Test-facing, any thread.
  void set_faults(const ChipFaults& faults) {
    std::lock_guard lock(faults_mutex_);
    shared_faults_ = faults;
    // The new version makes the receive thread take its own copy at its next refresh, so a command
    // already being handled keeps the faults it began with. The line's faults are set directly and
    // do not wait for that.
    faults_version_.fetch_add(1);
    apply_line_faults(faults);
  }
  ChipFaults get_faults() const {
    std::lock_guard lock(faults_mutex_);
    return shared_faults_;
  }

  // Returns once the reset has been carried out or the chip has stopped. It must not be called on
  // the receive thread, which is the one that completes the wait.
  void pull_reset(std::optional<ChipMode> into) {
    std::unique_lock lock(control_mutex_);
    if (stopped_) return;
    resets_.push_back(into.value_or(config.mode));
    // The ticket is this caller's place in the count of requests. With tickets 1 and 2 queued, one
    // pass of handle_control sets the done count to 2 and releases both callers.
    const std::uint64_t ticket = ++resets_requested_;
    // The flag ends a running busy_for; the write to the eventfd wakes a thread that is waiting in
    // poll.
    reset_pending_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(control_fd_, &one, sizeof one);
    control_cv_.wait(lock, [&] { return stopped_ || resets_done_ >= ticket; });
  }

  Bytes read_memory(std::uint32_t address, std::size_t length) const {
    std::lock_guard lock(memory_mutex_);
    const std::uint8_t* m = memory_.find(address, length, MemoryModel::ANY);
    if (!m) throw error::ValueError(fmt::format("0x{:08X}+{} lies outside the chip's memory", address, length));
    return Bytes(m, m + length);
  }

  void write_memory(std::uint32_t address, ByteView data) {
    std::lock_guard lock(memory_mutex_);
    std::uint8_t* m = memory_.find(address, data.size(), MemoryModel::ANY);
    if (!m) throw error::ValueError(fmt::format("0x{:08X}+{} lies outside the chip's memory", address, data.size()));
    std::copy(data.begin(), data.end(), m);
  }

  std::vector<ReceivedItem> received() const {
    std::lock_guard lock(log_mutex_);
    return {log_.begin(), log_.end()};
  }

  ChipState state() const { return state_.load(); }
  std::size_t boot_events() const { return line_.boot_events_written(); }
  bool boot_event_held() const { return line_.boot_event_held(); }
  ChipLine& line() { return line_; }
  Bytes xmodem_image() const { return rom_.image(); }

 private:
  PtyPair& pty_;

 public:
  // Never changes after construction, so all threads read it without a lock.
  const ChipConfig config;

 private:
  void apply_line_faults(const ChipFaults& f) {
    line_.set_split(f.split_frames, f.split_pause);
    line_.set_silence_after(f.silent_after_bytes);
  }

  void refresh_faults() {
    const std::uint64_t version = faults_version_.load();
    if (version == faults_seen_) return;
    std::lock_guard lock(faults_mutex_);
    active_faults_ = shared_faults_;
    // The version is read again under the lock because set_faults may have run since the first
    // read; the number kept then belongs to the faults just copied.
    faults_seen_ = faults_version_.load();
    rom_.set_nak_storm(active_faults_.xmodem_nak_storm);
  }

  void run() {
    std::vector<std::uint8_t> buf(4096);
    while (!line_.stopping()) {
      refresh_faults();
      run_timers(Clock::now());
      const auto now = Clock::now();
      const auto deadline = next_deadline();
      int timeout_ms = 100;
      if (deadline != NEVER) {
        // Rounded up, so 0.3 ms left waits 1 ms. Rounding down would give 0 and keep the loop
        // spinning until the deadline. A deadline already past gives 0, and a distant one is cut
        // to 100 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 100));
      }
      pollfd fds[4] = {{pty_.master_fd(), POLLIN, 0},
                       {line_.stop_fd(), POLLIN, 0},
                       {control_fd_, POLLIN, 0},
                       {inotify_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 4, timeout_ms);
      if (line_.stopping()) break;
      if (ready <= 0) continue;
      // Resets and port opens are handled before the data, so bytes found by the same poll go to
      // the state the chip has after the reset.
      if (fds[2].revents & POLLIN) handle_control();
      if (fds[3].revents & POLLIN) handle_inotify();
      if (fds[0].revents & POLLIN) {
        const std::size_t got = line_.receive(buf.data(), buf.size());
        // An open before this flush has been read already: the watch is read before the line,
        // and a poll that finds the flush finds that open too.
        if (line_.take_host_flush()) host_ready();
        if (got > 0) {
          // The poll may have waited up to 100 ms since the last refresh. Faults set before the
          // host sent these bytes must already apply to them.
          refresh_faults();
          feed(buf.data(), got, Clock::now());
        }
      } else if (fds[0].revents & (POLLHUP | POLLERR)) {
        // With no host holding the port open, poll reports the hang-up at once each time; the
        // pause keeps the loop from using a whole core.
        line_.sleep_until(Clock::now() + std::chrono::milliseconds(10));
      }
    }
  }

  void feed(const std::uint8_t* data, std::size_t n, Clock::time_point now) {
    switch (state_.load()) {
      case ChipState::BOOT_ROM:
        rom_.feed(data, n, now);
        if (rom_.finished()) {
          state_.store(ChipState::BOOTING);
          boot_at_ = now + config.boot_delay;
        }
        break;
      case ChipState::BOOTING:
        note_received(ReceivedItem::Kind::DISCARDED, data, n);  // nobody listens while the chip starts
        break;
      case ChipState::LOADER:
        // A host that sends to the loader is taken to be past the boot events written so far. With
        // one event written this becomes 1, and a later open finds 1 > 1 false and does not repeat
        // the event.
        heard_after_ = line_.boot_events_written();
        loader_.feed(data, n, now);
        break;
    }
  }

  void run_timers(Clock::time_point now) {
    if (now >= ready_at_) host_ready();
    switch (state_.load()) {
      case ChipState::BOOT_ROM:
        rom_.tick(now);
        break;
      case ChipState::BOOTING:
        if (now >= boot_at_) {
          boot_at_ = NEVER;
          // The loader is cleared and the line's rate requested before the boot event is sent. A
          // direct reset has set this rate already; a chip coming from the boot ROM gets it here.
          loader_.reset();
          line_.switch_baudrate(config.loader_baudrate, std::chrono::microseconds(0));
          state_.store(ChipState::LOADER);
          send_boot_event();
        }
        break;
      case ChipState::LOADER:
        loader_.tick(now);
        if (now >= open_event_at_) {
          open_event_at_ = NEVER;
          send_boot_event();
        }
        break;
    }
  }

  // Lists just the timers that run_timers serves in the same state. A timer listed here but not
  // served there would stay in the past and turn the poll time-out into 0 for good.
  Clock::time_point next_deadline() const {
    switch (state_.load()) {
      case ChipState::BOOT_ROM:
        return std::min(rom_.next_deadline(), ready_at_);
      case ChipState::BOOTING:
        return std::min(boot_at_, ready_at_);
      case ChipState::LOADER:
        return std::min({loader_.next_deadline(), open_event_at_, ready_at_});
    }
    return NEVER;
  }

  // The boot event waits at the line's gate for a host that can read it.
  void send_boot_event() {
    if (active_faults_.no_boot_event) return;
    line_.send_boot_event(wire::boot_event(config.boot_app_ver));
    ++boot_events_queued_;
  }
  // Compares events handed to the line with events it has written. It stays correct over a reset
  // only because do_reset sets the queued count to the written one after dropping the output.
  bool boot_event_waiting() const { return boot_events_queued_ > line_.boot_events_written(); }

  // The host opened the port: it reads what comes after its flush. A host that opens the port
  // again before it has sent the loader anything has lost the boot event written before (it was
  // closing an earlier phase's port, or had not opened this one yet) and gets it again.
  void host_opened(ChipLine::Gate& gate, Clock::time_point now) {
    gate.close();
    ready_at_ = now + FLUSH_WAIT;
    // An event still waiting at the gate will reach this host when the gate opens, so a second one
    // would be a duplicate. Outside LOADER the event is sent when the loader starts.
    if (state_.load() != ChipState::LOADER || boot_event_waiting()) return;
    if (config.boot_event_on_open) {
      open_event_at_ = now + config.open_event_delay;
    } else if (line_.boot_events_written() > heard_after_) {
      send_boot_event();
    }
  }

  // Reached by the host's flush or by the end of FLUSH_WAIT. Disarming the timer keeps it from
  // firing again after an earlier flush.
  void host_ready() {
    ready_at_ = NEVER;
    ChipLine::Gate(line_).open();
  }

  // Restarts the programs and the line but leaves the memory model alone, so RAM buffer, RRAM and
  // flash keep their contents over a reset.
  void do_reset(ChipMode into, Clock::time_point now) {
    line_.drop_output();
    loader_.reset();
    open_event_at_ = NEVER;
    // Makes the three counts equal: no dropped event still counts as waiting, and none from before
    // the reset counts as unheard.
    boot_events_queued_ = heard_after_ = line_.boot_events_written();
    if (into == ChipMode::BOOT_ROM) {
      line_.set_baudrate(config.rom_baudrate);
      rom_.enter(now);
      boot_at_ = NEVER;
      state_.store(ChipState::BOOT_ROM);
    } else {
      line_.set_baudrate(config.loader_baudrate);
      boot_at_ = now + config.boot_delay;
      state_.store(ChipState::BOOTING);
    }
  }

  void handle_control() {
    std::uint64_t count = 0;
    // The counter is cleared before the queue is taken. In the opposite order, a request arriving
    // between the two steps could lose its wake-up; this way the worst case is one pass with an
    // empty queue.
    [[maybe_unused]] const ssize_t r = ::read(control_fd_, &count, sizeof count);
    std::deque<ChipMode> resets;
    std::uint64_t requested = 0;
    {
      std::lock_guard lock(control_mutex_);
      resets.swap(resets_);
      requested = resets_requested_;
      reset_pending_.store(false);
    }
    // Runs without the mutex, so other threads can queue further requests meanwhile.
    for (ChipMode m : resets) do_reset(m, Clock::now());
    {
      std::lock_guard lock(control_mutex_);
      // Uses the count taken with the queue, not the current one. If 3 were requested then and a
      // fourth has arrived since, the fourth caller keeps waiting for the next pass.
      resets_done_ = requested;
    }
    control_cv_.notify_all();
  }

  void handle_inotify() {
    ChipLine::Gate gate(line_);
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      // The descriptor is non-blocking, so a read that finds no more events fails and ends the
      // drain.
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        // Records vary in length: a fixed header followed by `len` bytes of padded name.
        p += sizeof(inotify_event) + ev->len;
        if (ev->wd == slave_watch_ && (ev->mask & IN_OPEN)) {
          host_opened(gate, Clock::now());
        } else if (ev->wd == reset_watch_ && ev->len > 0 && reset_name_ == ev->name) {
          std::ifstream in(config.reset_file);
          std::stringstream text;
          text << in.rdbuf();
          // The watched events come after the writer has closed the file or moved it into place,
          // so the text is read after that step.
          do_reset(mode_from_text(text.str()).value_or(config.mode), Clock::now());
        }
      }
    }
  }

  // Built from config, so declared after it.
  mutable std::mutex memory_mutex_;
  MemoryModel memory_;
  ChipLine line_;
  BootRom rom_;
  Loader loader_;

  // Changed on the receive thread once that runs; atomic because state() reads it from other
  // threads.
  std::atomic<ChipState> state_{ChipState::BOOT_ROM};
  Clock::time_point boot_at_ = NEVER;
  Clock::time_point open_event_at_ = NEVER;
  Clock::time_point ready_at_ = NEVER;  // a host that opened the port without flushing reads from then
  std::size_t boot_events_queued_ = 0;
  std::size_t heard_after_ = 0;  // boot events written when the loader last received something

  mutable std::mutex faults_mutex_;
  ChipFaults shared_faults_;
  // Starts one ahead of faults_seen_, so the first refresh copies the configured faults.
  std::atomic<std::uint64_t> faults_version_{1};
  std::uint64_t faults_seen_ = 0;
  ChipFaults active_faults_;  // the receive thread's copy

  mutable std::mutex log_mutex_;
  std::deque<ReceivedItem> log_;

  std::mutex control_mutex_;
  std::condition_variable control_cv_;
  std::deque<ChipMode> resets_;
  std::uint64_t resets_requested_ = 0;
  std::uint64_t resets_done_ = 0;
  bool stopped_ = false;
  std::atomic<bool> reset_pending_{false};
  int control_fd_ = -1;

  int inotify_fd_ = -1;
  int slave_watch_ = -1;
  int reset_watch_ = -1;
  std::string reset_name_;

  std::thread thread_;
};

SimChip::SimChip(PtyPair& line, ChipConfig config) : impl_(std::make_unique<Impl>(line, std::move(config))) {
  impl_->start();
}

SimChip::~SimChip() { stop(); }

void SimChip::stop() { impl_->stop(); }
void SimChip::set_faults(const ChipFaults& faults) { impl_->set_faults(faults); }
ChipFaults SimChip::faults() const { return impl_->get_faults(); }
void SimChip::pull_reset(std::optional<ChipMode> into) { impl_->pull_reset(into); }
ChipState SimChip::state() const { return impl_->state(); }
int SimChip::baudrate() const { return impl_->line().baudrate(); }
std::size_t SimChip::boot_events_sent() const { return impl_->boot_events(); }
bool SimChip::boot_event_held() const { return impl_->boot_event_held(); }
std::uint64_t SimChip::bytes_sent() const { return impl_->line().bytes_sent(); }
std::uint64_t SimChip::bytes_received() const { return impl_->line().bytes_received(); }
Bytes SimChip::read_memory(std::uint32_t address, std::size_t length) const {
  return impl_->read_memory(address, length);
}
void SimChip::write_memory(std::uint32_t address, ByteView data) { impl_->write_memory(address, data); }
Bytes SimChip::xmodem_image() const { return impl_->xmodem_image(); }
std::vector<ReceivedItem> SimChip::received() const { return impl_->received(); }

std::vector<Bytes> SimChip::received_commands() const {
  std::vector<Bytes> out;
  for (auto& item : impl_->received()) {
    // received() returned a copy of the log, so moving the bytes out leaves the log itself intact.
    if (item.kind == ReceivedItem::Kind::COMMAND) out.push_back(std::move(item.bytes));
  }
  return out;
}

// Checks the condition on the calling thread about every 2 ms. It is tested before the clock, so a
// zero time-out still gets one check.
bool SimChip::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

const ChipConfig& SimChip::config() const { return impl_->config; }

}  // namespace morvik::testing::sim
