/*
 * Answers fanotify permission events on a thread of its own. The thread polls, reads a batch of
 * events, hands each descriptor to the callback, then allows the access and closes the descriptor;
 * the process behind it stays blocked until that answer is written. The atomic done_ ends the
 * loop, and a failed setup leaves error_ filled and no thread running.
 */
#include "testing/permission_events.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvik::testing {

PermissionEvents::PermissionEvents(const std::filesystem::path& path, std::uint64_t mask,
                                   std::function<void(int fd)> seen) {
  fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (fan_ < 0 || ::fanotify_mark(fan_, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
    error_ = std::string("no fanotify permission events here: ") + std::strerror(errno);
    return;
  }
  answers_ = std::thread([this, seen = std::move(seen)] {
    alignas(fanotify_event_metadata) char buf[4096];
    while (!done_) {
      pollfd p{fan_, POLLIN, 0};
      // The 10 ms limit lets the loop notice done_ when no event comes.
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::read(fan_, buf, sizeof buf);
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        seen(event->fd);
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(fan_, &allow, sizeof allow);
        ::close(event->fd);
      }
    }
  });
}

bool PermissionEvents::add(const std::filesystem::path& path, std::uint64_t mask) const {
  return fan_ >= 0 && ::fanotify_mark(fan_, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) == 0;
}

void PermissionEvents::stop() {
  done_ = true;
  if (answers_.joinable()) answers_.join();
}

PermissionEvents::~PermissionEvents() {
  // The thread must be joined before fan_ is closed, since it polls and reads that descriptor.
  stop();
  if (fan_ >= 0) ::close(fan_);
}

}  // namespace morvik::testing
