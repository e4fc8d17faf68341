// The archive subcommands end to end: the built morvikhost on archives in a temporary folder,
// the full exit code read from its DISPLAY_EXIT_CODE line, the archives read back with the
// reader of the product.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/qvr_file_parser.h"
#include "testing/host_process.h"
#include "testing/temp_dir.h"

namespace morvik::task {
namespace {

namespace fs = std::filesystem;
using testing::HostResult;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The erase addresses an archive holds, sorted.
std::vector<std::int64_t> erase_addresses(const fs::path& archive) {
  std::vector<std::int64_t> addresses;
  for (const auto& erase : archive::QvrFileParser(archive).get_erase_flash_commands()) {
    addresses.push_back(erase.address);
  }
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

// Eight appends at once to one archive, which each names in its own way: every run must see the
// commands of those before it, whether the saves rename a new archive over the old one or (for
// a file with two links) write it in place.
TEST(ArchiveTasksEndToEnd, ParallelAppendsToOneArchiveKeepEveryCommand) {
  for (const bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "with a hard link" : "renamed over");
    testing::TempDir dir;
    testing::write_file(dir / "par.qvr", "");
    fs::create_symlink("par.qvr", dir / "link.qvr");
    fs::create_directory(dir / "sub");
    std::vector<std::string> names = {"link.qvr", "logs", "par.qvr", "sub"};
    // Input and output, used in turn.
    std::vector<std::pair<std::string, std::string>> paths = {{"par.qvr", "par.qvr"},
                                                              {"link.qvr", "par.qvr"},
                                                              {"par.qvr", "link.qvr"},
                                                              {"./par.qvr", "sub/../par.qvr"},
                                                              {(dir / "par.qvr").string(), "link.qvr"}};
    if (hard_link) {
      fs::create_hard_link(dir / "par.qvr", dir / "sub" / "hard.qvr");
      paths.insert(paths.begin() + 1, {"sub/hard.qvr", "sub/hard.qvr"});
    }
    std::vector<std::unique_ptr<testing::HostProcess>> runs;
    for (std::size_t i = 0; i < 8; ++i) {
      const auto& [input, output] = paths[i % paths.size()];
      runs.push_back(std::make_unique<testing::HostProcess>(
          std::vector<std::string>{"qvr_append_flash_erase", "--input-qvr-path", input, "--output-qvr-path", output,
                                   "--address", std::to_string(i * 0x1000), "--size", "0x1000"},
          dir.path()));
    }
    for (const auto& run : runs) {
      const HostResult r = run->wait();
      EXPECT_EQ(r.code, 0) << r.text();
    }
    EXPECT_EQ(erase_addresses(dir / "par.qvr"),
              (std::vector<std::int64_t>{0, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000}));
    EXPECT_TRUE(fs::is_symlink(dir / "link.qvr"));
    EXPECT_EQ(testing::file_names(dir.path()), names);
    if (hard_link) {
      EXPECT_TRUE(fs::equivalent(dir / "par.qvr", dir / "sub" / "hard.qvr"));
    }
  }
}

// The lock needs no more than the append itself: an ordinary user may append to an archive in a
// folder that they may enter and write but not list.
TEST(ArchiveTasksEndToEnd, AnAppendInAFolderThatCannotBeListedTakesItsLock) {
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  fs::create_directory(dir / "drop");
  testing::write_file(dir / "drop" / "a.qvr", "");
  fs::permissions(dir / "drop" / "a.qvr", fs::perms(0666));
  fs::permissions(dir / "drop", fs::perms(0733));
  const HostResult r = testing::run_host({"qvr_append_flash_erase", "--input-qvr-path", "drop/a.qvr",
                                          "--output-qvr-path", "drop/a.qvr", "--address", "0x3000", "--size",
                                          "0x1000"},
                                         dir.path(), std::chrono::seconds(120), testing::as_unprivileged_user());
  fs::permissions(dir / "drop", fs::perms::all);
  EXPECT_EQ(r.code, 0) << r.text();
  EXPECT_EQ(erase_addresses(dir / "drop" / "a.qvr"), std::vector<std::int64_t>{0x3000});
}

TEST(ArchiveTasksEndToEnd, AnArchiveOfCountlessEmptyFieldsIsRefusedInBoundedMemory) {
  // Two bytes a field: the file stays small, what the parser would build of it does not.
  const auto crafted = [](const std::string& head, char tag) {
    std::string data = head + std::string(20'000'000, '\0');
    for (std::size_t i = head.size(); i < data.size(); i += 2) data[i] = tag;
    return data;
  };
  struct Case {
    const char* name;
    std::string data;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"ten million empty commands", crafted("", '\x12'),
       "more than 1048576 commands, more than a chip's storage could use"},
      // Field 9 of a command; the length is the 20,000,000 bytes that follow.
      {"one command of ten million empty unknown fields", crafted("\x12\x80\xda\xc4\x09", '\x4a'),
       "more than 1048576 fields that the archive format does not know"},
  };
  testing::Wrapper limit;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers reserve far more address space than this for their shadow memory.
  limit = {"/usr/bin/prlimit", "--as=2147483648"};
#endif
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "c.qvr", c.data);
    const HostResult r =
        testing::run_host({"qvr_show", "--qvr-path", "c.qvr"}, dir.path(), std::chrono::seconds(120), limit);
    EXPECT_EQ(r.code, 1000000) << r.text();
    EXPECT_TRUE(contains(r.out, "Unexpected error: Error parsing message with type 'Archive' from 'c.qvr': " + c.refusal))
        << r.text();
  }
}

}  // namespace
}  // namespace morvik::task
