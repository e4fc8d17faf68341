// A consumer of the byte stream that a receiver hands on in chunks. The receiver skips an
// observer that is paused; chunks that arrive meanwhile are not kept for it.
#pragma once

#include <atomic>
#include <string>
#include <typeinfo>

#include "lib/bytes_utils.h"

namespace morvik::deviceio {

class ByteStreamObserver {
 public:
  ByteStreamObserver() = default;
  virtual ~ByteStreamObserver() = default;
  ByteStreamObserver(const ByteStreamObserver&) = delete;
  ByteStreamObserver& operator=(const ByteStreamObserver&) = delete;

  // One received chunk, on the notify thread. The view is valid for the call only.
  virtual void on_bytes(ByteView data) = 0;

  // Paused and resumed from the owner's thread, read on the notify thread.
  void pause() { receiving_.store(false, std::memory_order_relaxed); }
  void resume() { receiving_.store(true, std::memory_order_relaxed); }
  bool is_receiving() const { return receiving_.load(std::memory_order_relaxed); }

  // The name log lines show: the object's own class, without namespaces.
  virtual std::string class_name() const;

 private:
  std::atomic<bool> receiving_{true};
};

// The unqualified name of an object's dynamic class ("Foo" for morvik::x::Outer::Foo).


}  // namespace morvik::deviceio
