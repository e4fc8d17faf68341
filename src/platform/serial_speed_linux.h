// Linux-only: the speed of an open terminal at any rate (termios2 with BOTHER).
#pragma once

namespace morvik::platform {

// Kept in its own unit because the kernel header it needs clashes with <termios.h>.
// Both throw SerialPortError.
void set_terminal_speed(int fd, int baudrate);
int get_terminal_speed(int fd);

}  // namespace morvik::platform
