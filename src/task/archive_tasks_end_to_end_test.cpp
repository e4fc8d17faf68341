// The archive subcommands end to end: the built morvikhost on archives in a temporary folder,
// the full exit code read from its DISPLAY_EXIT_CODE line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testing/host_process.h"
#include "testing/temp_dir.h"

namespace morvik::task {
namespace {

namespace fs = std::filesystem;
using testing::HostResult;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ArchiveTasksEndToEnd, AnArchiveOfCountlessEmptyCommandsIsRefusedInBoundedMemory) {
  testing::TempDir dir;
  std::string crafted(20'000'000, '\0');  // ten million empty commands
  for (std::size_t i = 0; i < crafted.size(); i += 2) crafted[i] = '\x12';
  testing::write_file(dir / "c.qvr", crafted);
  testing::Wrapper limit;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers reserve far more address space than this for their shadow memory.
  limit = {"/usr/bin/prlimit", "--as=2147483648"};
#endif
  const HostResult r =
      testing::run_host({"qvr_show", "--qvr-path", "c.qvr"}, dir.path(), std::chrono::seconds(120), limit);
  EXPECT_EQ(r.code, 1000000) << r.text();
  EXPECT_TRUE(contains(r.out, "Unexpected error: Error parsing message with type 'Archive' from 'c.qvr': more than "
                              "1048576 commands, more than a chip's storage could use"))
      << r.text();
}

}  // namespace
}  // namespace morvik::task
