// A pseudo-terminal pair standing in for a serial line. The host side opens port() like any
// serial port; the test plays the far end through the master. The pair keeps its own slave
// descriptor open, so the far end never sees EIO while the host closes and reopens the port,
// and a test can read the settings the host gave the line.
#pragma once

#include <termios.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "lib/bytes_utils.h"

namespace morvik::testing {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // The path the host opens: a symbolic link to the slave device in a private folder, so that
  // vanish() can make the name disappear.
  std::string port() const { return link_.string(); }
  const std::string& slave_path() const { return slave_path_; }
  int master_fd() const { return master_; }

  // Far end: write all bytes (waits while the line is full, up to 5 s).
  void write(ByteView data);
  void write(const Bytes& data) { write(ByteView(data)); }
  // Far end: exactly n bytes, or fewer when the time-out passes first.
  Bytes read_exact(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Far end: waits up to `wait` for the first byte, then takes everything that follows within
  // `settle` of the previous byte.
  Bytes read_available(std::chrono::milliseconds wait = std::chrono::seconds(5),
                       std::chrono::milliseconds settle = std::chrono::milliseconds(50));
  // Discards whatever the host has written so far.
  void drain();

  // What the host set on the line.
  int host_baudrate() const;
  struct termios host_termios() const;
  bool host_raw_8n1() const;

  // The port disappears: the link is removed and both ends are closed.
  void vanish();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  std::filesystem::path dir_;
  std::filesystem::path link_;
};

// Whether a run holds the serial port `path`: its lock, as another process would find it (an
// opening of its own that cannot take the lock). Takes nothing: what it opens it closes.
bool port_held_elsewhere(const std::string& path);

}  // namespace morvik::testing
