/*
 * Starts rx on the slave side of a pseudo-terminal and talks to it through the master, which is in
 * packet mode. The write callback clears the discard flag and sends the bytes; the read callback
 * then gathers rx's output until both enough bytes and the report of a discard, or the end of the
 * line, have come. The process is reaped by wait() or else by the destructor, and both go by the
 * same flag.
 */
#include "testing/rx_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/wait.h"

extern char** environ;

namespace morvik::testing {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

RxPeer::RxPeer(const std::filesystem::path& output, Check check) {
  int slave = -1;
  if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) fail("openpty");
  int on = 1;
  // From here on each read of the master begins with one status byte, which read_answer() relies
  // on to tell data from reports.
  if (ioctl(master_, TIOCPKT, &on) != 0) fail("TIOCPKT");
  stderr_path_ = output;
  stderr_path_ += ".rx-stderr";

  std::vector<std::string> args{"rx", "-b", "-q"};
  if (check == Check::CRC16) args.push_back("-c");
  // rx refuses paths outside its working folder: it runs in the output's folder.
  args.push_back(output.filename().string());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not grow or change after this loop.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclose(&actions, master_);
  posix_spawn_file_actions_addchdir_np(&actions, output.parent_path().c_str());
  const int rc = posix_spawnp(&pid_, "rx", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies. If this one stayed open, the master would see no end of the line
  // when rx exits, and ended_ would never be set.
  close(slave);
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno, while fail() takes its text from
    // errno.
    errno = rc;
    fail("cannot start rx");
  }
}

RxPeer::~RxPeer() {
  // A reaped process id may already belong to another process, so it must not be signalled again.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  std::error_code ec;
  std::filesystem::remove(stderr_path_, ec);
}

Bytes RxPeer::read_answer(std::size_t size, double timeout_s) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  for (;;) {
    // The discard that goes with an answer may be reported before or after the answer's bytes;
    // putc() forgets earlier discards, so any one seen now goes with this answer.
    if (pending_.size() >= size && (flushed_ || ended_)) {
      Bytes answer(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
      return answer;
    }
    if (ended_ && eot_sent_ && pending_.empty() && wait() == 0) {
      // rx discards the output it has not delivered when it exits, and that can be the
      // acknowledgement of EOT; its clean exit after our EOT stands for it.
      return Bytes{xmodem::ACK};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time-out and the end of the line both give an empty answer. Bytes that arrived without
    // their discard stay in pending_ for a later call.
    if (left.count() <= 0 || ended_) return {};
    pollfd p{master_, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t got = ::read(master_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {  // rx has closed its end of the line
      ended_ = true;
      continue;
    }
    if (buf[0] == TIOCPKT_DATA) {
      // The status byte is left out. For example, a read of 00 06 adds only 06, and that ACK is
      // held until a later packet with the flush bit sets flushed_.
      pending_.insert(pending_.end(), buf + 1, buf + got);
    } else if (buf[0] & TIOCPKT_FLUSHREAD) {
      flushed_ = true;
    }
  }
}

xmodem::XmodemSender::Getc RxPeer::getc() {
  return [this](std::size_t size, lib::Number timeout) { return read_answer(size, timeout.value); };
}

xmodem::XmodemSender::Putc RxPeer::putc() {
  return [this](ByteView data, lib::Number) {
    // Must come before the write: rx may answer as soon as the bytes arrive, and clearing the flag
    // afterwards could erase the discard of that very answer.
    flushed_ = false;
    eot_sent_ = data.size() == 1 && data[0] == xmodem::EOT;
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  };
}

int RxPeer::wait() {
  const bool ended = wait_until(
      [this] {
        // A child can be reaped only once, so later calls of wait() must return the stored exit
        // code without asking the system again.
        if (reaped_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        reaped_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      std::chrono::seconds(30));
  return ended ? exit_code_ : -1;
}

std::string RxPeer::diagnostics() const { return read_file(stderr_path_); }

}  // namespace morvik::testing
