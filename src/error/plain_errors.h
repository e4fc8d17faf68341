// Error kinds that stand outside the ZorvaneError family: misuse, bad values, interrupts.
#pragma once

#include <stdexcept>
#include <string>

namespace morvik::error {

// Root of the plain error kinds; kind() is the name shown in error reports.
class PlainError : public std::runtime_error {
 public:
  explicit PlainError(const std::string& message) : std::runtime_error(message) {}
  virtual const char* kind() const noexcept = 0;
};

class ValueError : public PlainError {
 public:
  using PlainError::PlainError;
  const char* kind() const noexcept override { return "ValueError"; }
};

class TypeError : public PlainError {
 public:
  using PlainError::PlainError;
  const char* kind() const noexcept override { return "TypeError"; }
};

class RuntimeError : public PlainError {
 public:
  using PlainError::PlainError;
  const char* kind() const noexcept override { return "RuntimeError"; }
};

// A failed internal check. Thrown by ensure(); survives NDEBUG.
class AssertionFailure : public PlainError {
 public:
  explicit AssertionFailure(const std::string& message = "") : PlainError(message) {}
  const char* kind() const noexcept override { return "AssertionError"; }
};

// A file-system failure (open, rename, copy...), kept apart from the family so it is never retried.
class OsError : public PlainError {
 public:
  using PlainError::PlainError;
  const char* kind() const noexcept override { return "OSError"; }
};

// Not derived from std::exception on purpose: a handler for ordinary failures
// (catch std::exception) must never swallow an interrupt or an exit request.
class BaseException {
 public:
  virtual ~BaseException() = default;
  virtual const char* kind() const noexcept = 0;
};

class KeyboardInterrupt : public BaseException {
 public:
  const char* kind() const noexcept override { return "KeyboardInterrupt"; }
};

// Ends the process with the given code (the argument parser's 0 and 2).
class SystemExit : public BaseException {
 public:
  explicit SystemExit(int code) : code(code) {}
  const char* kind() const noexcept override { return "SystemExit"; }
  int code;
};

// Throws AssertionFailure when the condition does not hold.
inline void ensure(bool condition, const std::string& message = "") {
  if (!condition) throw AssertionFailure(message);
}

}  // namespace morvik::error
