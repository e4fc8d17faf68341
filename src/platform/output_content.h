// What the files of the output-file module share (output_file_posix.cpp, which chooses the route;
// output_in_place_posix.cpp, which writes a file where it is; output_metadata_posix.cpp, which
// gives a replacing file the old one's owner, attributes and mode): the new content, the kind of
// output, and the commit point. Not for use outside that module: callers include output_file.h.
//
//   const NewContent content{.offset = 0x1000, .data = bytes};
//   const off_t length = content.length(path);                   // EFBIG past what off_t holds
//   if (commit_point(SAVE, [&] { return temporary.rename_over(name); }) != 0) ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/os_error.h"
#include "lib/interrupt.h"

namespace morvik::platform::output {

// How one kind of output is written.
struct Style {
  bool refuse_unwritable;  // an existing file the user may not write is refused
  bool sync;               // the new content (and its name) reaches the disk
  bool commits_run;        // the output is the run's result: its commit point commits the run
};

constexpr Style SAVE{.refuse_unwritable = true, .sync = true, .commits_run = true};
constexpr Style EXPORT{.refuse_unwritable = true, .sync = false, .commits_run = false};
constexpr Style RECREATE{.refuse_unwritable = false, .sync = true, .commits_run = true};
// Into the existing file, in place: whatever it holds after the written range stays.
constexpr Style MERGE{.refuse_unwritable = true, .sync = false, .commits_run = true};

// The new content of an output: `offset` zero bytes (a hole where the file can have one), then
// `data`.
struct NewContent {
  std::int64_t offset = 0;
  std::string_view data;

  // The length of the file that holds it; EFBIG where off_t ends.
  off_t length(const std::filesystem::path& shown) const;
};

// The commit point of an output: its rename, or the start of its in-place write. An interrupt
// noticed before it leaves the old file (KeyboardInterrupt, and `commit` does not run); once
// `commit` has succeeded (returned 0) the output is the run's result, where it is one. Returns
// what `commit` returned: an errno that may still send the output another way.
template <typename Commit>
int commit_point(const Style& style, const Commit& commit) {
  lib::check_interrupt();
  const int err = commit();
  if (err == 0 && style.commits_run) lib::commit_run();
  return err;
}

// Runs the steps that follow the commit point (a sync, the cut to the new length). A failure of
// one is still an error, as the disk did not confirm the new content, but the content is in
// place: its text says so, lest the step be run again (an append would append twice).
template <typename Steps>
void after_commit(const Steps& steps) {
  try {
    steps();
  } catch (const error::OsError& e) {
    throw error::OsError(std::string(e.what()) +
                         " (the new content is in place, but the disk did not confirm that it is stored)");
  }
}

// fsync, or OsError.
void sync_checked(int fd, const std::filesystem::path& shown);

}  // namespace morvik::platform::output
