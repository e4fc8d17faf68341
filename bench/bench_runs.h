// What the benchmarks share: the number of runs from the command line, and the median run.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace morvik::bench {

// The runs asked for as the first argument (1 to 50), or `fallback` without one; 0 after
// printing `usage` when the argument is out of range.
inline int runs_argument(int argc, char** argv, int fallback, const char* usage) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : fallback;
  if (runs >= 1 && runs <= 50) return runs;
  std::fprintf(stderr, "usage: %s\n", usage);
  return 0;
}

// The median of `runs` by `key` (the upper one of an even count); `runs` is sorted by it.
template <class Run, class Key>
const Run& median_by(std::vector<Run>& runs, Key key) {
  std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return key(a) < key(b); });
  return runs[runs.size() / 2];
}

}  // namespace morvik::bench
