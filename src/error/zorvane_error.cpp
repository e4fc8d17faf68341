/*
 * Composes the numbered text of the family's errors and turns caught exceptions into the kind and
 * text of a report. Both constructors pass through init, which checks the numbers before it builds
 * the string that what() hands out. The two report functions go by the dynamic type, so a
 * reference to std::exception is enough for them.
 */
#include "error/zorvane_error.h"

#include <new>
#include <system_error>

#include <fmt/format.h>

#include "error/error_text.h"
#include "error/plain_errors.h"

namespace morvik::error {

// With version 1, cal_error_code(2, 1, true) gives 100000 + 1000 + 2 + 1000000 = 1101002.
int cal_error_code(int minor_error_code, int major_error_code, bool is_inner_error, int error_code_version) {
  int code = error_code_version * 100000 + major_error_code * 1000 + minor_error_code;
  if (is_inner_error) code += UNEXPECTED_ERROR_CODE;
  return code;
}

ZorvaneError::ZorvaneError(std::string msg, MajorErrorCodes major, int minor) : message(std::move(msg)) {
  init(static_cast<int>(major), minor, false);
}

ZorvaneError::ZorvaneError(std::string msg, InnerMajorErrorCodes major, int minor) : message(std::move(msg)) {
  init(static_cast<int>(major), minor, true);
}

// A throw here leaves the constructor, so the caller gets a ValueError in place of the family
// error.
void ZorvaneError::init(int major, int minor, bool inner) {
  major_error_code = major;
  // The limits themselves still fit their digit groups, so only values above them are refused.
  if (major_error_code > MAX_MAJOR_ERROR_CODE) {
    throw ValueError(fmt::format("Major error code must be < {}", MAX_MAJOR_ERROR_CODE));
  }
  minor_error_code = minor;
  if (minor_error_code > MAX_MINOR_ERROR_CODE) {
    throw ValueError(fmt::format("Minor error code must be < {}", MAX_MINOR_ERROR_CODE));
  }
  is_inner_error = inner;
  // Built once, because what() returns a pointer into this string; later changes to the public
  // fields do not reach it.
  text_ = minor_error_code != 0 ? fmt::format("[Error #{}] {}", error_code(), message) : message;
}

std::string ZorvaneError::repr() const {
  return fmt::format("{}(message={}, error_code={})", class_name(), quote_literal(message), error_code());
}

std::string exception_kind(const std::exception& e) {
  if (const auto* z = dynamic_cast<const ZorvaneError*>(&e)) return z->class_name();
  if (const auto* p = dynamic_cast<const PlainError*>(&e)) return p->kind();
  // The library's own exceptions under the names the rest of the messages use, never a C++ type.
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  // This also catches std::bad_array_new_length, which derives from std::bad_alloc.
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "Exception";
}

std::string exception_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "Cannot allocate memory";
  return e.what();
}

}  // namespace morvik::error
