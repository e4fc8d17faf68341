// The route of an output: chosen once (choose_route), then taken. A file that a rename can
// replace gets its new content under a temporary name; one found on the way to need otherwise
// (its temporary name refused, its owner or attributes that cannot be kept, its rename refused)
// is written in place after all, for a reason that travels as data.
#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "error/os_error.h"
#include "platform/advisory_lock.h"
#include "platform/file_descriptor.h"
#include "platform/file_system_linux.h"
#include "platform/output_content.h"
#include "platform/output_in_place.h"
#include "platform/output_metadata.h"
#include "platform/temporary_entry.h"

namespace morvik::platform {
namespace fs = std::filesystem;

namespace {

using output::NewContent;
using output::Style;

// The kernel follows at most this many links in one path.
constexpr int MAX_LINKS = 40;

// What is told of each folder sync after a rename (tests).
void (*g_folder_sync_observer)(const fs::path&) = nullptr;

// Where the chain of symbolic links that starts at a path ends.
struct LinkEnd {
  fs::path path;        // the entry a rename must replace, or the name open(O_CREAT) would create
  bool through_proc;    // a link of /proc on the way: the path names an open file, not a name
};

LinkEnd link_end(fs::path path) {
  bool through_proc = false;
  for (int hops = 0; hops <= MAX_LINKS; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {path, through_proc};
    through_proc = through_proc || is_proc_link(path);
    std::error_code ec;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return {path, through_proc};
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  error::throw_os_error(ELOOP, path);
}

// The folder of an output's final name, open for the temporary file beside it: made, renamed
// and removed relative to this descriptor, so that a path near PATH_MAX still works.
class Folder {
 public:
  Folder(const fs::path& target, const fs::path& shown)
      : path_(target.has_parent_path() ? target.parent_path() : fs::path(".")) {
    fd_ = FileDescriptor(open_folder(path_));
    if (fd_.get() < 0) error::throw_os_error(errno, shown);
  }
  int fd() const { return fd_.get(); }
  // Syncs the folder, so that the new name survives a power cut.
  void sync(const fs::path& shown) const {
    // A folder that could only be opened as a path cannot be synced by us.
    if ((::fcntl(fd_.get(), F_GETFL) & O_PATH) == O_PATH) return;
    output::sync_checked(fd_.get(), shown);
    if (g_folder_sync_observer != nullptr) g_folder_sync_observer(path_);
  }
  bool takes_no_new_names() const { return folder_takes_no_new_names(fd_.get()); }

 private:
  static int open_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder we may enter but not list still takes names.
    if (fd < 0 && errno == EACCES) return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd;
  }

  fs::path path_;
  FileDescriptor fd_;
};

// The file an output replaces: its status, and whether the writer may write it (a file the
// user may not write can only be replaced, as deleting and creating it anew would).
struct OldFile {
  struct stat status;
  bool writable;
};

// Why a file is written where it is rather than under a temporary name.
enum class InPlaceReason {
  NO_REGULAR_FILE,         // a device or a FIFO
  NOT_THE_NAMED_FILE,      // a link of /proc, or what the links lead to is not the file opened
  SEVERAL_LINKS,           // a rename would split the file
  FOLDER_TAKES_NO_NAMES,   // append-only or immutable: it would keep the temporary file
  TEMPORARY_NAME_REFUSED,  // the folder refuses a new name
  METADATA_NOT_KEPT,       // an owner, group or attribute that the new file could not take
  RENAME_REFUSED,          // a sticky folder, a bind-mounted file
};

// How an output is written.
struct Route {
  enum Kind {
    NEW_FILE,  // a missing path: a temporary file renamed to where open(O_CREAT) would create it
    REPLACE,   // an existing regular file: a temporary copy renamed over it
    IN_PLACE,  // a device, a FIFO, or a regular file that a rename cannot serve (`reason`)
  };
  Kind kind;
  std::optional<InPlaceReason> reason;  // IN_PLACE
  fs::path target;                      // NEW_FILE, REPLACE: the entry the rename replaces
  std::optional<OldFile> old;           // REPLACE
  std::optional<Folder> folder;         // NEW_FILE, REPLACE: the target's folder

  static Route in_place(InPlaceReason reason) { return {IN_PLACE, reason, {}, {}, {}}; }
  // Whether a failure on the way through a temporary name may turn into a write in place: only
  // for an old file that the writer may write.
  bool may_go_in_place() const { return old && old->writable; }
};

// Failures of the temporary name, or of its rename, that a write in place avoids.
bool rename_refused(int err) { return err == EACCES || err == EPERM || err == EBUSY || err == EXDEV; }

// The route of the output at `path`, decided from what the path names; OsError for one that
// cannot be written at all.
Route choose_route(const fs::path& path, const Style& style) {
  struct stat named {};
  std::optional<OldFile> old;
  if (::stat(path.c_str(), &named) != 0) {
    // Only a path that is not there is missing: a loop or a refused folder is reported.
    if (errno != ENOENT || path.empty()) error::throw_os_error(errno, path);
  } else {
    if (S_ISDIR(named.st_mode)) error::throw_os_error(EISDIR, path);
    if (S_ISSOCK(named.st_mode)) error::throw_os_error(ENXIO, path);  // as open() refuses it
    if (!S_ISREG(named.st_mode)) return Route::in_place(InPlaceReason::NO_REGULAR_FILE);
    const int unwritable = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
    if (unwritable != 0 && style.refuse_unwritable) error::throw_os_error(unwritable, path);
    old = OldFile{.status = {}, .writable = unwritable == 0};
  }
  const LinkEnd end = link_end(path);
  Route route{old ? Route::REPLACE : Route::NEW_FILE, std::nullopt, end.path, old, std::nullopt};
  if (old) {
    // The entry a rename would replace must be the file itself. A link of /proc names a file by
    // its descriptor: its text may lead elsewhere or nowhere, and even where it leads to the
    // file, that open file (our own standard output, say) must keep receiving what is written.
    const bool same_file = !end.through_proc && ::lstat(end.path.c_str(), &route.old->status) == 0 &&
                           S_ISREG(route.old->status.st_mode) && route.old->status.st_dev == named.st_dev &&
                           route.old->status.st_ino == named.st_ino;
    if (!same_file) return Route::in_place(InPlaceReason::NOT_THE_NAMED_FILE);
    if (old->writable && named.st_nlink > 1) return Route::in_place(InPlaceReason::SEVERAL_LINKS);
  } else if (!end.path.has_filename()) {
    // "out/" names a folder that open(O_CREAT) would refuse to make a file of.
    error::throw_os_error(EISDIR, path);
  }
  route.folder.emplace(end.path, path);
  // An append-only folder would take the temporary file but never let it go again: an old file
  // is written in place, a new one refused (a half-written file there could never be removed).
  if (route.folder->takes_no_new_names()) {
    if (route.may_go_in_place()) return Route::in_place(InPlaceReason::FOLDER_TAKES_NO_NAMES);
    error::throw_os_error(EPERM, path);
  }
  return route;
}

// New content of a regular file opened empty: the offset as a hole, then the data. A Ctrl+C is
// noticed between chunks.
void write_new_content(int fd, const NewContent& content, const fs::path& shown) {
  const auto offset = static_cast<off_t>(content.offset);
  if (offset > 0 && (::ftruncate(fd, offset) != 0 || ::lseek(fd, offset, SEEK_SET) < 0)) {
    error::throw_os_error(errno, shown);
  }
  write_all(fd, content.data, shown);
}

// Writes the new content under a temporary name beside the route's target and renames it over
// the target. Returns nothing once done, or, with nothing changed, why the file must be written
// in place instead.
std::optional<InPlaceReason> replaced_through_temporary(const Route& route, const Style& style,
                                                        const NewContent& content, const fs::path& path) {
  const Folder& folder = *route.folder;
  const std::string name = route.target.filename().string();
  TemporaryEntry temporary(folder.fd());
  // A copy of an old file is readable by its writer alone until it has the old file's owner,
  // group and attributes. A new file is made as open(O_CREAT) would make it (the umask, or the
  // folder's default ACL): it shows no one more than the finished file will.
  const mode_t creation_mode = route.old ? 0600 : 0666;
  if (!temporary.create(name, [&](const char* n) {
        return ::openat(folder.fd(), n, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, creation_mode);
      })) {
    if (route.may_go_in_place() && rename_refused(errno)) return InPlaceReason::TEMPORARY_NAME_REFUSED;
    error::throw_os_error(errno, path);
  }
  FileDescriptor fd = temporary.take_fd();
  // The temporary file goes, the file is written in place. One given to another user may not be
  // removable in a sticky folder until it is the writer's again.
  const auto in_place_instead = [&](InPlaceReason reason) {
    (void)!::fchownat(folder.fd(), temporary.name().c_str(), ::geteuid(), ::getegid(), AT_SYMLINK_NOFOLLOW);
    return reason;
  };
  if (route.old && !output::kept_identity_and_attributes(fd.get(), route.target, route.old->status) &&
      route.may_go_in_place()) {
    return in_place_instead(InPlaceReason::METADATA_NOT_KEPT);
  }
  write_new_content(fd.get(), content, path);
  if (route.old) output::take_mode(fd.get(), route.old->status, path);
  if (style.sync) output::sync_checked(fd.get(), path);
  close_checked(fd, path);
  // The rename is the commit point: an interrupt noticed before it leaves the old file; one that
  // comes after its check is too late for this file.
  if (const int err = output::commit_point(style, [&] { return temporary.rename_over(name); })) {
    if (route.may_go_in_place() && rename_refused(err)) return in_place_instead(InPlaceReason::RENAME_REFUSED);
    error::throw_os_error(err, path);
  }
  if (style.sync) output::after_commit([&] { folder.sync(path); });
  return std::nullopt;
}

void write_output(const fs::path& path, const Style& style, const NewContent& content) {
  if (content.offset < 0) error::throw_os_error(EINVAL, path);
  const Route route = choose_route(path, style);
  if (route.kind != Route::IN_PLACE) {
    // Replaced, unless the way through a temporary name found a reason to write in place.
    const std::optional<InPlaceReason> instead = replaced_through_temporary(route, style, content, path);
    if (!instead) return;
  }
  output::write_in_place(path, style, content);
}

}  // namespace

void save_output_file(const fs::path& path, std::string_view data, const ReplacedFileLock& /*held*/) {
  write_output(path, output::SAVE, {.offset = 0, .data = data});
}

void export_output_file(const fs::path& path, std::string_view data) {
  write_output(path, output::EXPORT, {.offset = 0, .data = data});
}

void recreate_output_file(const fs::path& path, std::string_view data, std::int64_t offset,
                          const ReplacedFileLock& /*held*/) {
  write_output(path, output::RECREATE, {.offset = offset, .data = data});
}

void merge_output_file(const fs::path& path, std::string_view data, std::int64_t offset,
                       const ReplacedFileLock& /*held*/) {
  const NewContent content{.offset = offset, .data = data};
  if (offset < 0) error::throw_os_error(EINVAL, path);
  // Into the existing file where it is; a missing one is made as a recreate makes it.
  if (!output::merged_in_place(path, content)) write_output(path, output::RECREATE, content);
}

void set_folder_sync_observer(void (*observer)(const fs::path& folder)) { g_folder_sync_observer = observer; }

void check_output_mergeable(const fs::path& path) {
  // Non-blocking, so that a FIFO without a reader does not hold the check up.
  const int raw = open_interruptible(path, O_RDWR | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ENOENT) return;
    error::throw_os_error(errno, path);
  }
  FileDescriptor checked(raw);
}

}  // namespace morvik::platform
