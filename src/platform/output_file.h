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
//   it, made relative to the folder's descriptor and within NAME_MAX. The copy of an existing
//   file is created readable by its writer alone, and takes the old file's owner (where the
//   writer is privileged), group (where the writer may set it), extended attributes (its ACL is
//   one), then its mode; a new file is created as open(O_CREAT) would create it (the umask, or
//   the folder's default ACL). It is renamed over the file only when complete; archives and
//   dumps are synced, file and folder. A failure (a full disk, a file-size limit, a Ctrl+C before
//   the rename) leaves the old file and no temporary file.
// - Where the rename cannot serve or would change the file (a folder that refuses the temporary
//   name or is append-only, a rename refused with EPERM, EBUSY or EXDEV as in a sticky folder or
//   for a bind-mounted file, a file with several hard links, an owner, group or attribute that
//   cannot be kept, a link of /proc such as /proc/self/fd/1, which names an open file), the file
//   is written in place, but only after the space for its new length is held: reserved, or where
//   the file system cannot reserve, grown by its new tail first (a file with holes is refused
//   there, EOPNOTSUPP). A full disk or a file-size limit then fails before a byte of the old
//   content changes, and a failed reservation gives back the blocks it took. Once that write has
//   begun, no signal stops it.
// - The commit point of a save, a dump or a merge is its rename or the start of its in-place
//   write: an interrupt noticed before it leaves the old file (KeyboardInterrupt); from it on the
//   run completes (lib::commit_run). An export is one file of many: an interrupt that came during
//   its in-place write takes effect once the file is whole. A failure once the new content is
//   all in place (the folder's sync after the rename; the cut to the new length, the sync or the
//   close of an in-place write) is still an error, as the disk did not confirm the content, but
//   its text ends with "(the new content is in place, but the disk did not confirm that it is
//   stored)": the step must not be run again.
//
// A save, a dump and a merge may write the file in place, where another run writing it at the
// same time would interleave with them: their caller holds the file's exclusive lock, and hands
// it in to show that it does.
//
//   const platform::ReplacedFileLock lock("app.qvr", platform::LockKind::EXCLUSIVE, notice);
//   platform::save_output_file("app.qvr", bytes, lock);             // an archive: synced
//   platform::export_output_file("out/000_loadFlash.bin", payload); // an exported payload: not synced
//   platform::check_output_mergeable("dump.bin");                  // before a merge is worth taking
//   platform::merge_output_file("dump.bin", bytes, 0x1000, lock);  // in place, the rest kept
//
// Failures raise error::OsError ("[Errno 13] Permission denied: 'dump.bin'"); a Ctrl+C raises
// error::KeyboardInterrupt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace morvik::platform {

class ReplacedFileLock;

// The new content of the file at `path`, synced. An existing file the user may not write is
// refused, as open() would refuse it. `held`: the exclusive lock of `path`, held by the caller.
void save_output_file(const std::filesystem::path& path, std::string_view data, const ReplacedFileLock& held);

// As save_output_file, but not synced: an export writes many files, and a sync each would cost
// many times the export itself. A failure still leaves the earlier file or none. An export makes
// new files in a folder of its own, which no other run writes: it takes no lock.
void export_output_file(const std::filesystem::path& path, std::string_view data);

// New content at `path`: `offset` zero bytes and then `data`, synced. As deleting the path and
// creating it anew needs only the folder's permission, a read-only file in a folder the user may
// change is replaced too (the new file is then the user's). A negative offset is refused (EINVAL).
// `held`: the exclusive lock of `path`, held by the caller.
void recreate_output_file(const std::filesystem::path& path, std::string_view data, std::int64_t offset,
                          const ReplacedFileLock& held);

// Writes `data` at `offset` into the existing file at `path` in place, without truncating it: the
// bytes outside the written range stay, a gap past the old end reads as zeros, and a failed merge
// stays as far as it was written. A missing file is created like a new file of
// recreate_output_file. `held`: the exclusive lock of `path`, held by the caller.
void merge_output_file(const std::filesystem::path& path, std::string_view data, std::int64_t offset,
                       const ReplacedFileLock& held);

// Refuses, before any work is spent on it, an existing file at `path` that cannot be opened for
// reading and writing. A missing file passes.
void check_output_mergeable(const std::filesystem::path& path);

// For tests: called with the folder each time a folder is synced after a rename (nullptr: none).
void set_folder_sync_observer(void (*observer)(const std::filesystem::path& folder));

}  // namespace morvik::platform
