// lrzsz's `rx` as the far end of an XMODEM upload: it runs as a child process on its own
// pseudo-terminal and writes what it receives to a file. getc()/putc() are byte callbacks for
// an XMODEM sender.
//
//   RxPeer rx(dir / "received.bin", RxPeer::Check::CRC16);
//   XmodemSender sender(rx.getc(), rx.putc(), XmodemSender::Mode::XMODEM1K);
//   sender.send(image);
//   rx.wait();   // its exit code
//
// `rx` discards its pending input right around each answer it sends, so a byte that arrives
// at that moment is lost. The master side runs in packet mode, which reports each such discard;
// getc() hands an answer on only once the discard that belongs to it has been seen, so that
// the next block can never fall into it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "xmodem/xmodem_sender.h"

namespace morvik::testing {

class RxPeer {
 public:
  enum class Check { CHECKSUM, CRC16 };

  RxPeer(const std::filesystem::path& output, Check check);
  ~RxPeer();
  RxPeer(const RxPeer&) = delete;
  RxPeer& operator=(const RxPeer&) = delete;

  xmodem::XmodemSender::Getc getc();
  xmodem::XmodemSender::Putc putc();

  // Waits (up to 30 s) for rx to end; its exit code, or -1 when it did not end normally.
  int wait();
  // What rx printed on standard error.
  std::string diagnostics() const;

 private:
  Bytes read_answer(std::size_t size, double timeout_s);

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool flushed_ = false;
  bool ended_ = false;
  Bytes pending_;
  std::filesystem::path stderr_path_;
};

}  // namespace morvik::testing
