#pragma once

namespace morvik::app {
// The version that --version shows.
inline constexpr const char* VERSION = "25.09.01.0";
}  // namespace morvik::app
