// Arbitrary baud rates through termios2 (BOTHER). <asm/termbits.h> clashes with glibc's
// <termios.h>, so this unit includes only the kernel header.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "error/os_error.h"
#include "platform/serial_port.h"
#include "platform/serial_speed_linux.h"

namespace morvik::platform {

void set_terminal_speed(int fd, int baudrate) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) {
    throw SerialPortError(error::errno_text(errno));
  }
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(baudrate);
  tio.c_ospeed = static_cast<speed_t>(baudrate);
  if (ioctl(fd, TCSETS2, &tio) != 0) {
    throw SerialPortError(fmt::format("Could not configure port: ({}, '{}')", errno, std::strerror(errno)));
  }
}

int get_terminal_speed(int fd) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) {
    throw SerialPortError(error::errno_text(errno));
  }
  return static_cast<int>(tio.c_ospeed);
}

}  // namespace morvik::platform
