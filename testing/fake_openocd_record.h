// Reading what the stand-in OpenOCD program (tools/fake_openocd.cpp) recorded about its start,
// and checking that a child is gone.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvik::testing {

struct FakeOcdRecord {
  int pid = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// The record at path, or nothing when the program has not written it (yet).
std::optional<FakeOcdRecord> read_fake_ocd_record(const std::filesystem::path& path);

// True when the process has ended and been reaped (no zombie left).
bool process_gone(int pid);
// True when this process has no child at all, running or unreaped.
bool no_children_left();
// True when the process no longer runs: gone, or a zombie that its parent (perhaps an init that
// never reaps) has not collected.
bool process_ended(int pid);
// The descriptor numbers a process holds, ascending (from /proc/<pid>/fd).
std::vector<int> open_descriptors(int pid);

}  // namespace morvik::testing
