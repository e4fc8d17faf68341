#include "reset_support/openocd_wrapper.h"

#include <regex.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/ranges.h>

#include "error/error_text.h"
#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "lib/text_utils.h"
#include "logger/logging.h"
#include "platform/exclusive_folder.h"
#include "platform/input_file.h"
#include "platform/make_folders.h"
#include "platform/file_removal.h"
#include "platform/unique_file.h"

namespace morvik::reset_support {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

logging::Logger& logger() {
  static logging::Logger& log = logging::get_logger("lib.openocd_wrapper");
  return log;
}

std::string rstrip(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && std::strchr(" \t\n\r\f\v", s[n - 1])) --n;
  return std::string(s.substr(0, n));
}

// Whole file as text, undecodable bytes as U+FFFD; empty when it cannot be read.
std::string safe_read(const fs::path& p) {
  try {
    platform::InputFile in(p);
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return "";
    return lib::replace_invalid_utf8(ss.str());
  } catch (...) {
    return "";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Results

std::string OcdResult::str() const {
  return fmt::format("{{'returncode': {}, 'output': {}}}", returncode, error::quote_literal(output));
}

// ---------------------------------------------------------------------------------------------
// Ready pattern

struct ReadyPattern::Compiled {
  regex_t re{};
  bool ok = false;
  ~Compiled() {
    if (ok) regfree(&re);
  }
};

ReadyPattern::ReadyPattern(std::string pattern) : pattern_(std::move(pattern)), re_(std::make_unique<Compiled>()) {
  const int rc = regcomp(&re_->re, pattern_.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
  if (rc != 0) {
    char msg[256];
    regerror(rc, &re_->re, msg, sizeof msg);
    throw error::ValueError(fmt::format("bad ready pattern {}: {}", error::quote_literal(pattern_), msg));
  }
  re_->ok = true;
}

ReadyPattern::~ReadyPattern() = default;

bool ReadyPattern::search(std::string_view line) const {
  const std::string text(line);  // regexec needs a terminated text
  return regexec(&re_->re, text.c_str(), 0, nullptr, 0) == 0;
}

std::shared_ptr<const ReadyPattern> default_ready_pattern() {
  static const auto p = std::make_shared<const ReadyPattern>(DEFAULT_READY_PATTERN);
  return p;
}

// ---------------------------------------------------------------------------------------------
// One run's output: the file, the ready event and the reader's end

// What a wait on the main thread does on Ctrl+C: raise KeyboardInterrupt, or go on (clean-up
// after an interrupt).
enum class CtrlC { RAISES, IGNORED };

struct RunOutput {
  fs::path path;

  std::mutex file_mutex;
  std::FILE* fp = nullptr;  // guarded by file_mutex; null once closed

  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;        // the ready event
  bool reader_done = false;  // the reader has ended

  ~RunOutput() { close(); }

  void write_line(const std::string& line) {
    std::lock_guard lock(file_mutex);
    if (!fp) return;
    // Line-buffered: the line is in the file before anyone is told it came.
    std::fwrite(line.data(), 1, line.size(), fp);
    std::fflush(fp);
  }
  void flush() {
    std::lock_guard lock(file_mutex);
    if (fp) std::fflush(fp);
  }
  void close() {
    std::lock_guard lock(file_mutex);
    if (fp) std::fclose(fp);
    fp = nullptr;
  }
  // Once the reader has ended: closes the file, reads it back and deletes it.
  std::string take_text() {
    close();  // which writes out what the stream still buffers
    std::string text = safe_read(path);
    platform::remove_file_quietly(path);
    return text;
  }

  void set_ready() {
    std::lock_guard lock(mutex);
    ready = true;
    cv.notify_all();
  }
  void set_reader_done() {
    std::lock_guard lock(mutex);
    reader_done = true;
    cv.notify_all();
  }
  bool is_ready() {
    std::lock_guard lock(mutex);
    return ready;
  }

  // Waits in slices. With a limit, returns false when it passed.
  template <class Pred>
  bool wait(Pred pred, CtrlC ctrl_c, std::optional<Clock::duration> limit = std::nullopt) {
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (cv.wait_for(lock, lib::INTERRUPT_SLICE, [&] { return pred(); })) return true;
      }
      if (ctrl_c == CtrlC::RAISES) lib::check_interrupt();
      if (Clock::now() >= deadline) return false;
    }
  }
  void wait_ready_or_end() {
    wait([this] { return ready || reader_done; }, CtrlC::RAISES);
  }
  bool wait_reader_end(CtrlC ctrl_c, std::optional<Clock::duration> limit = std::nullopt) {
    return wait([this] { return reader_done; }, ctrl_c, limit);
  }
};

namespace {

// How long the rest of a reaped child's output is awaited. Its group ends with it, so its output
// ends at once, unless something that left the group still holds the pipe.
constexpr auto OUTPUT_AFTER_END = std::chrono::seconds(2);

// Once the child is reaped: waits a bounded time for the reader to reach the output's end,
// then makes it give up the rest and waits for it to finish. The clean-up after a Ctrl+C bounds
// that last wait too, since nothing could end it.
void finish_reading(platform::ChildProcess& proc, RunOutput& out, CtrlC ctrl_c) {
  if (out.wait_reader_end(ctrl_c, OUTPUT_AFTER_END)) return;
  proc.abandon_output();
  if (ctrl_c == CtrlC::RAISES) {
    out.wait_reader_end(ctrl_c);
  } else {
    out.wait_reader_end(ctrl_c, OUTPUT_AFTER_END);
  }
}

// The reader thread: every line of the child's merged output goes to the output file and the
// debug log, and the first line that matches the ready pattern sets the ready event. It reads
// the pipe to its end whatever happens to a line, so the child never blocks on a full pipe.
void read_output(std::shared_ptr<platform::ChildProcess> proc, std::shared_ptr<RunOutput> out,
                 std::shared_ptr<const ReadyPattern> ready_re) {
  auto& log = logger();
  bool ready = false;
  const auto handle_line = [&](const std::string& raw, bool has_end) {
    std::string line = lib::replace_invalid_utf8(raw);
    if (has_end) line.push_back('\n');
    try {
      out->write_line(line);
    } catch (...) {
    }
    try {
      // The child's text, as on the console: no control character of it reaches the log raw.
      if (log.is_enabled_for(logging::DEBUG)) log.debug("[OCD] {}", lib::escape_controls(rstrip(line)));
    } catch (...) {
    }
    if (!ready) {
      try {
        ready = ready_re->search(line);
      } catch (...) {
      }
      if (ready) out->set_ready();
    }
  };
  try {
    std::string pending;
    bool after_cr = false;  // "\r\n" is one line end, as is a lone "\r"
    std::vector<char> buf(64 * 1024);
    for (;;) {
      const std::size_t n = proc->read_output(buf.data(), buf.size());
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i) {
        const char c = buf[i];
        if (after_cr) {
          after_cr = false;
          if (c == '\n') continue;
        }
        if (c == '\n' || c == '\r') {
          handle_line(pending, true);
          pending.clear();
          after_cr = c == '\r';
        } else {
          pending.push_back(c);
        }
      }
    }
    if (!pending.empty()) handle_line(pending, false);
  } catch (...) {
    // A failed read ends the reader; closing the pipe below keeps the child from blocking.
  }
  proc->close_output();
  try {
    out->flush();
  } catch (...) {
  }
  out->set_reader_done();
}

// After a Ctrl+C: the child must not outlive the run. Kill it, reap it, give the reader a
// moment to see the pipe's end, and drop the run's files.
void abandon(const SpawnedRun& run, const std::optional<fs::path>& flag_path = std::nullopt) {
  run.proc->kill();
  run.proc->wait_uninterruptible();
  finish_reading(*run.proc, *run.log, CtrlC::IGNORED);
  run.log->close();
  platform::remove_file_quietly(run.log->path);
  if (flag_path) platform::remove_file_quietly(*flag_path);
}

template <class F>
auto kill_on_interrupt(const SpawnedRun& run, const std::optional<fs::path>& flag_path, F body) {
  try {
    return body();
  } catch (const error::KeyboardInterrupt&) {
    abandon(run, flag_path);
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The runner

OpenocdWrapper::OpenocdWrapper(OpenocdSettings settings)
    : jlink_sn(std::move(settings.jlink_sn)),
      openocd_exe(std::move(settings.openocd_exe)),
      cfg_path(std::move(settings.cfg_path)),
      search_path(std::move(settings.search_path)),
      tcl_script(std::move(settings.tcl_script)),
      ready_re(settings.ready_re ? std::move(settings.ready_re) : default_ready_pattern()) {
  base_env_ = merge_env({}, settings.defaults);
}

OpenocdWrapper::OpenocdWrapper(std::string jlink_sn) : OpenocdWrapper(OpenocdSettings{.jlink_sn = std::move(jlink_sn)}) {}

PendingCommand OpenocdWrapper::cmd(std::string name, std::vector<OcdValue> args) {
  return PendingCommand(*this, std::move(name), std::move(args));
}

OpenocdWrapper::UseScope OpenocdWrapper::use(const OcdOptions& overrides) {
  EnvTable merged = merge_env(base_env_, overrides);
  EnvTable saved = std::exchange(base_env_, std::move(merged));
  return UseScope(*this, std::move(saved));
}

SpawnedRun OpenocdWrapper::spawn(const std::string& cmd_name, const std::vector<OcdValue>& args, const EnvTable& env,
                                 SpawnType spawn_type, const std::optional<fs::path>& flag_path) {
  auto& log = logger();
  const std::string quoted_args = tcl_arguments(args);
  const std::string call = tcl_call(cmd_name, quoted_args, spawn_type, flag_path);
  // The arguments and the paths (the working folder's among them) are shown as every name is.
  log.debug("OpenOCD command: {} {}", cmd_name, lib::escape_controls(quoted_args));
  log.debug("TCL call: {}", lib::escape_controls(call));

  const std::vector<std::string> proc_args = openocd_command_line(openocd_exe, cfg_path, search_path, tcl_script, call);

  const fs::path folder = fs::absolute(fs::path("logs") / "openocd");
  platform::make_folders(folder);
  platform::UniqueFile file = platform::create_unique_file(folder, "openocd_", ".log");
  auto output = std::make_shared<RunOutput>();
  output->path = file.path;
  output->fp = platform::append_stream(std::move(file.fd), file.path);

  log.info("Starting OpenOCD process");
  log.debug("OpenOCD log file: {}", lib::escape_controls(output->path.string()));
  log.debug("OpenOCD args: {}", lib::escape_controls(fmt::format("{}", fmt::join(proc_args, " "))));

  std::shared_ptr<platform::ChildProcess> proc;
  try {
    proc = platform::ChildProcess::start(proc_args, env);
  } catch (...) {
    output->close();  // the empty file stays, as a trace of the failed start
    throw;
  }
  try {
    std::thread(read_output, proc, output, ready_re).detach();
  } catch (...) {
    proc->kill();  // no one would read its output
    proc->wait_uninterruptible();
    output->close();
    throw;
  }
  return SpawnedRun{proc, output};
}

OcdResult OpenocdWrapper::run_then_kill(const std::string& cmd, const std::vector<OcdValue>& args,
                                        const EnvTable& env) {
  auto& log = logger();
  log.info("Running OpenOCD command (then kill): {}", cmd);
  const SpawnedRun run = spawn(cmd, args, env, SpawnType::WAIT_KILL);
  const int rc = kill_on_interrupt(run, std::nullopt, [&] {
    log.debug("Waiting for ready signal before killing");
    run.log->wait_ready_or_end();
    log.debug("Ready signal received, killing process");
    run.proc->kill();
    const int code = run.proc->wait();
    log.info("OpenOCD process killed, return code: {}", code);
    finish_reading(*run.proc, *run.log, CtrlC::RAISES);
    return code;
  });
  return OcdResult{rc, run.log->take_text()};
}

OcdResult OpenocdWrapper::run_wait(const std::string& cmd, const std::vector<OcdValue>& args, const EnvTable& env) {
  auto& log = logger();
  log.info("Running OpenOCD command: {}", cmd);
  const SpawnedRun run = spawn(cmd, args, env, SpawnType::WAIT);
  const int rc = kill_on_interrupt(run, std::nullopt, [&] {
    log.debug("Waiting for OpenOCD process to complete");
    const int code = run.proc->wait();
    log.info("OpenOCD process completed with return code: {}", code);
    finish_reading(*run.proc, *run.log, CtrlC::RAISES);
    return code;
  });
  return OcdResult{rc, run.log->take_text()};
}

OcdRun OpenocdWrapper::run_until(const std::string& cmd, const std::vector<OcdValue>& args, const EnvTable& env,
                                 OnAborted on_aborted) {
  auto& log = logger();
  // Only its name is wanted: the script waits while the file exists.
  const fs::path flag_path = platform::create_unique_file(fs::current_path(), "ocd_", ".flag").path;
  const SpawnedRun run = spawn(cmd, args, env, SpawnType::UNTIL, flag_path);
  kill_on_interrupt(run, flag_path, [&] {
    log.info("Waiting for OpenOCD to be ready");
    run.log->wait_ready_or_end();
    return 0;
  });
  if (run.log->is_ready()) log.debug("Ready wording detected");
  return OcdRun(run.proc, flag_path, run.log, std::move(on_aborted));
}

// ---------------------------------------------------------------------------------------------
// Pending commands

PendingCommand::PendingCommand(OpenocdWrapper& ctl, std::string name, std::vector<OcdValue> args)
    : ctl_(&ctl), name_(std::move(name)), args_(std::move(args)) {}

PendingCommand& PendingCommand::options(const OcdOptions& opts) {
  for (const auto& opt : opts) {
    auto it = std::find_if(local_opts_.begin(), local_opts_.end(), [&](const auto& o) { return o.first == opt.first; });
    if (it != local_opts_.end()) {
      it->second = opt.second;
    } else {
      local_opts_.push_back(opt);
    }
  }
  return *this;
}

EnvTable PendingCommand::run_env(const OcdOptions& opts, const char* caller) const {
  OcdOptions all = local_opts_;
  for (const auto& [k, v] : opts) {
    for (const auto& [lk, lv] : local_opts_) {
      if (lk == k) throw error::TypeError(fmt::format("{}() got multiple values for keyword argument '{}'", caller, k));
    }
    all.emplace_back(k, v);
  }
  return merge_env(ctl_->base_env(), all);
}

OcdResult PendingCommand::run_then_kill(const OcdOptions& opts) {
  return ctl_->run_then_kill(name_, args_, run_env(opts, "run_then_kill"));
}

OcdResult PendingCommand::run_wait(const OcdOptions& opts) {
  return ctl_->run_wait(name_, args_, run_env(opts, "run_wait"));
}

OcdRun PendingCommand::run_until(OnAborted on_aborted, const OcdOptions& opts) {
  return ctl_->run_until(name_, args_, run_env(opts, "run_until"), std::move(on_aborted));
}

// ---------------------------------------------------------------------------------------------
// Run handle

struct OcdRun::State {
  std::shared_ptr<platform::ChildProcess> proc;
  fs::path flag_path;
  std::shared_ptr<RunOutput> log;
  OnAborted on_aborted;

  std::recursive_mutex lock;  // guards stopped, result and the collection
  bool stopped = false;
  std::optional<OcdResult> result;

  std::mutex watcher_mutex;
  std::condition_variable watcher_cv;
  bool watcher_done = false;
  std::thread::id watcher_id;  // set before the callback can run

  // With the lock held and the child ended.
  OcdResult collect(int returncode) {
    finish_reading(*proc, *log, CtrlC::RAISES);
    std::string text = log->take_text();
    platform::remove_file_quietly(flag_path);
    return OcdResult{returncode, std::move(text)};
  }

  // What stop() and kill() return once the run is collected.
  OcdResult collected_result() {
    if (result) return *result;
    // A collection that an interrupt cut short.
    return OcdResult{proc->returncode().value_or(0), safe_read(log->path)};
  }

  // stop() and kill() after their wait: collect unless the watcher did.
  OcdResult finish(int returncode) {
    std::lock_guard g(lock);
    if (stopped) return collected_result();
    stopped = true;
    result = collect(returncode);
    return *result;
  }

  void kill_and_reap() {
    proc->kill();
    proc->wait_uninterruptible();
  }

  int wait_with_timeout(std::optional<double> timeout) {
    try {
      if (!timeout) return proc->wait();
      const auto deadline = lib::deadline_after(*timeout);
      while (Clock::now() < deadline) {
        if (const auto rc = proc->poll()) return *rc;
        lib::sleep_for(std::chrono::milliseconds(50));
      }
      proc->terminate();
      const auto second = Clock::now() + std::chrono::seconds(1);
      while (Clock::now() < second) {
        if (const auto rc = proc->poll()) return *rc;
        lib::sleep_for(std::chrono::milliseconds(50));
      }
      proc->kill();
      return proc->wait();
    } catch (const error::KeyboardInterrupt&) {
      kill_and_reap();
      throw;
    }
  }

  static void watch(const std::shared_ptr<State>& s) {
    {
      std::lock_guard g(s->watcher_mutex);
      s->watcher_id = std::this_thread::get_id();
    }
    const int rc = s->proc->wait_uninterruptible();
    OnAborted callback;
    std::optional<OcdResult> record;
    {
      std::lock_guard g(s->lock);
      if (!s->stopped) {
        s->stopped = true;
        s->result = s->collect(rc);
        record = s->result;
        callback = s->on_aborted;
      }
    }
    if (callback && record) {
      try {
        callback(*record);
      } catch (...) {
        // The callback's trouble stays with it.
      }
    }
    std::lock_guard g(s->watcher_mutex);
    s->watcher_done = true;
    s->watcher_cv.notify_all();
  }
};

OcdRun::OcdRun(std::shared_ptr<platform::ChildProcess> proc, fs::path flag_path, std::shared_ptr<RunOutput> log,
               OnAborted on_aborted)
    : s_(std::make_shared<State>()) {
  s_->proc = std::move(proc);
  s_->flag_path = std::move(flag_path);
  s_->log = std::move(log);
  s_->on_aborted = std::move(on_aborted);
  std::thread([s = s_] { State::watch(s); }).detach();
}

OcdRun::~OcdRun() {
  if (!s_) return;
  try {
    stop();
  } catch (const error::KeyboardInterrupt&) {
    lib::request_interrupt();  // the child is gone; the interrupt goes on at the next wait
  } catch (...) {
  }
  // on_aborted may refer to what the owner is about to release: let the watcher finish, unless
  // this is the watcher itself (the callback let go of the handle) or the user pressed Ctrl+C
  // (the watcher holds only shared state).
  std::unique_lock g(s_->watcher_mutex);
  if (s_->watcher_id == std::this_thread::get_id()) return;
  while (!s_->watcher_done) {
    s_->watcher_cv.wait_for(g, lib::INTERRUPT_SLICE);
    if (lib::is_main_thread() && lib::interrupt_pending()) return;
  }
}

bool OcdRun::is_running() {
  std::lock_guard g(s_->lock);
  return !s_->proc->poll().has_value() && !s_->stopped;
}

OcdResult OcdRun::stop(std::optional<double> timeout) {
  {
    std::lock_guard g(s_->lock);
    if (s_->stopped) return s_->collected_result();
    platform::remove_file_quietly(s_->flag_path);  // the request to the script to finish
  }
  return s_->finish(s_->wait_with_timeout(timeout));
}

OcdResult OcdRun::kill() {
  {
    std::lock_guard g(s_->lock);
    if (s_->stopped) return s_->collected_result();
    s_->proc->kill();
  }
  int rc = 0;
  try {
    rc = s_->proc->wait();
  } catch (const error::KeyboardInterrupt&) {
    s_->kill_and_reap();
    throw;
  }
  return s_->finish(rc);
}

const fs::path& OcdRun::flag_path() const { return s_->flag_path; }
const fs::path& OcdRun::log_path() const { return s_->log->path; }
int OcdRun::pid() const { return s_->proc->pid(); }

}  // namespace morvik::reset_support
