// A test step in a child process traced by strace: what the step did at the level of system calls
// (a sync and its place among the other calls leave no other trace), or a signal raised at one
// exact system call (strace's injection).
//
//   const testing::TracedStep traced = testing::run_traced([&] { return thrown_by(save); },
//                                                          {"-y", "-e", "trace=fsync,renameat"});
//   if (!traced.error.empty()) GTEST_SKIP() << traced.error;
//   EXPECT_EQ(traced.result, "");       // what the step returned, as with run_in_child
//   ... read traced.trace, strace's output ...
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace morvik::testing {

struct TracedStep {
  std::string result;  // what the step returned (ChildStep's text)
  std::string trace;   // what strace wrote
  std::string error;   // why the step could not be traced; empty when it was
};

// Runs `step` in a child process once strace, given `options`, traces it; the trace ends with the
// child.
TracedStep run_traced(const std::function<std::string()>& step, const std::vector<std::string>& options);

}  // namespace morvik::testing
