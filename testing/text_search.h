// Whether a text (a program's output, a log) contains a part, for checks that read as sentences:
//   EXPECT_TRUE(testing::contains(r.text(), "[Errno 40] Too many levels of symbolic links")) << r.text();
#pragma once

#include <string_view>

namespace morvik::testing {

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace morvik::testing
