// Output files the user names (an archive that an append saves, a dump's output, an exported
// payload): the one way they are written, so that no output path is ever lost, replaced or cut
// short by mistake.
//
// - Symbolic links are followed as open() follows them and are never deleted or replaced; a loop
//   is ELOOP. Only a path that does not exist (ENOENT) counts as missing: it is created where
//   open(O_CREAT) would create it, through a dangling link.
// - What the path names after its links decides. A device or a FIFO is opened write-only and
//   written in place (a FIFO without a reader waits for one; a reader that leaves gives EPIPE); a
//   socket is refused (ENXIO), a folder too (EISDIR).
// - A regular file, or a missing one, gets its new content under a hidden temporary name beside
//   it, renamed over it only when complete, with the old file's mode, its group where the writer
//   may set it and its owner where the writer is privileged. A failure (a full disk, a file-size
//   limit, a Ctrl+C between chunks) leaves the old file and no temporary file.
// - Where the rename cannot serve or would change the file's identity (a folder that refuses the
//   temporary name, a rename refused with EPERM, EBUSY or EXDEV as in a sticky folder or for a
//   bind-mounted file, a file with several hard links, an owner or group that cannot be kept, a
//   link of /proc such as /proc/self/fd/1, which names an open file), the file is written in place,
//   but only after its new size is reserved, so that a full disk or a file-size limit fails
//   before a byte of the old content changes. A Ctrl+C during that write takes effect once it is
//   complete.
//
//   platform::save_output_file("app.qvr", bytes);                  // an archive: synced
//   platform::export_output_file("out/000_loadFlash.bin", payload); // an exported payload: not synced
//   platform::check_output_mergeable("dump.bin");                 // before a merge is worth taking
//   platform::merge_output_file("dump.bin", bytes, 0x1000);       // in place, the rest kept
//
// Failures raise error::OsError ("[Errno 13] Permission denied: 'dump.bin'"); a Ctrl+C raises
// error::KeyboardInterrupt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace morvik::platform {

// The new content of the file at `path`, synced. An existing file the user may not write is
// refused, as open() would refuse it.
void save_output_file(const std::filesystem::path& path, std::string_view data);

// As save_output_file, but not synced: an export writes many files, and a sync each would cost
// many times the export itself. A failure still leaves the earlier file or none.
void export_output_file(const std::filesystem::path& path, std::string_view data);

// New content at `path`: `offset` zero bytes and then `data`, synced. As deleting the path and
// creating it anew needs only the folder's permission, a read-only file in a folder the user may
// change is replaced too (the new file is then the user's). A negative offset is refused (EINVAL).
void recreate_output_file(const std::filesystem::path& path, std::string_view data, std::int64_t offset);

// Writes `data` at `offset` into the existing file at `path` in place, without truncating it: the
// bytes outside the written range stay, a gap past the old end reads as zeros, and a failed merge
// stays as far as it was written. A missing file is created like a new file of
// recreate_output_file.
void merge_output_file(const std::filesystem::path& path, std::string_view data, std::int64_t offset);

// Refuses, before any work is spent on it, an existing file at `path` that cannot be opened for
// reading and writing. A missing file passes.
void check_output_mergeable(const std::filesystem::path& path);

}  // namespace morvik::platform
