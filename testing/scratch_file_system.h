// File systems made for one test: a fresh one of a given type on a loop image, mounted in a mount
// namespace of a child process (so that the mount goes with the child), and the means to fill it.
// For behaviour that only a particular file system shows (ext2 cannot reserve space, ext4 can)
// or only a full disk does.
//
//   const std::string outcome = testing::on_fresh_file_system(dir, "ext4", 32, [](const fs::path& mnt) {
//     testing::fill(mnt, 512 << 10);
//     return thrown_by([&] { ... write into mnt ... });
//   });
//   if (outcome == testing::NO_FRESH_FILE_SYSTEM) GTEST_SKIP() << "no loop devices here";
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/temp_dir.h"

namespace morvik::testing {

// What on_fresh_file_system returns where no file system can be made or mounted.
inline const std::string NO_FRESH_FILE_SYSTEM = "loop mounts refused";

// Runs `step` in a child process, in a mount namespace of its own, with a fresh file system of
// `type` (mkfs.<type>) and `megabytes` mounted at `dir`/mnt; returns what it returned followed by
// the text of what it threw, or NO_FRESH_FILE_SYSTEM.
std::string on_fresh_file_system(const TempDir& dir, const std::string& type, int megabytes,
                                 const std::function<std::string(const std::filesystem::path&)>& step);

// Takes the free space of the file system at `folder` into a file "fill" there until `leave`
// bytes are left, roughly.
void fill(const std::filesystem::path& folder, std::uint64_t leave);

// The free blocks of the file system at `folder`.
std::uint64_t free_blocks(const std::filesystem::path& folder);

}  // namespace morvik::testing
