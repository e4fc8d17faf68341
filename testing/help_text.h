// Reading a printed help text in tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace morvik::testing {

// The first word of every help line that starts with an option ("  --"), dashes kept, in the
// order printed: "--log-debug," for "  --log-debug, -d ...".
inline std::vector<std::string> listed_options(const std::string& help) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while ((at = help.find("\n  --", at)) != std::string::npos) {
    const std::size_t start = at + 3;
    names.push_back(help.substr(start, help.find_first_of(" \n", start) - start));
    at = start;
  }
  return names;
}

}  // namespace morvik::testing
