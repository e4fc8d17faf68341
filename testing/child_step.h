// A test step in a forked child process: one that could hang (a lock, a FIFO, a full disk) is
// ended by its alarm instead of hanging the suite, and one that changes the process (its user,
// limits, mounts, signal handling) leaves the test process as it was.
//
//   EXPECT_EQ(testing::run_in_child([&] { return thrown_by(step); }), "");
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace morvik::testing {

// Runs `step` in a child and returns the text it returned. A step that throws gives
// "threw: <what>" ("KeyboardInterrupt" for a Ctrl+C); a child ended by a signal (SIGALRM after
// `limit`) adds " [killed by signal N]". The child's one thread receives interrupts.
std::string run_in_child(const std::function<std::string()>& step,
                         std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace morvik::testing
