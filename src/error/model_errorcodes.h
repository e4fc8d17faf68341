// The code tables under their second path, used by the launcher; it forwards to errorcodes.h.
#pragma once

#include "error/errorcodes.h"

namespace morvik::model::error {
using morvik::error::KEYBOARD_INTERRUPT_CODE;
using morvik::error::SUCCESS_EXIT_CODE;
using morvik::error::UNEXPECTED_ERROR_CODE;
using namespace morvik::error;
}  // namespace morvik::model::error
