#pragma once

namespace morvik::app {
inline constexpr const char* VERSION = "0.1.0";
}  // namespace morvik::app
