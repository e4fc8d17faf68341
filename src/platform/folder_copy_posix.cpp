#include "platform/folder_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/os_error.h"
#include "platform/file_descriptor.h"
#include "platform/temporary_entry.h"

namespace morvik::platform {
namespace fs = std::filesystem;

namespace {

// The folders above the copy itself: made as any folder is, the umask applies.
constexpr mode_t MADE_FOLDER_MODE = 0777;
// Another user may swap an entry between our calls; after this many rounds the last error stands.
constexpr int ATTEMPTS = 8;
constexpr std::size_t CHUNK = 1 << 16;

// A destination folder, made when missing. A link standing where it goes is removed (the link,
// never what it leads to) and a real folder made instead; anything else there is an error.
int open_made_folder(int parent, const std::string& name, mode_t mode, const fs::path& shown) {
  int err = 0;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    err = errno;
    if (err == ENOENT) {
      if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) error::throw_os_error(errno, shown);
      continue;
    }
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) error::throw_os_error(errno, shown);
      continue;
    }
    break;
  }
  error::throw_os_error(err, shown);
}

void copy_file(int source_folder, int destination_folder, const std::string& name, const fs::path& source,
               const fs::path& destination) {
  // Without waiting and without following: the entry may have become a FIFO or a link since it was
  // looked at.
  FileDescriptor in(::openat(source_folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) error::throw_os_error(errno, source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) error::throw_os_error(errno, source);
  if (!S_ISREG(st.st_mode)) return;

  TemporaryEntry temporary(destination_folder);
  if (!temporary.create("copy", [&](const char* n) {
        return ::openat(destination_folder, n, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      })) {
    error::throw_os_error(errno, destination);
  }
  FileDescriptor out = temporary.take_fd();
  std::string buffer(CHUNK, '\0');
  for (;;) {
    const std::size_t n = read_some(in.get(), buffer.data(), buffer.size(), source);
    if (n == 0) break;
    write_all(out.get(), std::string_view(buffer.data(), n), destination);
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) error::throw_os_error(errno, destination);
  close_checked(out, destination);
  if (const int err = temporary.rename_over(name)) error::throw_os_error(err, destination);
}

void copy_link(int source_folder, int destination_folder, const std::string& name, const fs::path& source,
               const fs::path& destination) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(source_folder, name.c_str(), target.data(), target.size());
    if (n < 0) error::throw_os_error(errno, source);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  TemporaryEntry temporary(destination_folder);
  if (!temporary.create("copy", [&](const char* n) {
        return ::symlinkat(target.c_str(), destination_folder, n) == 0 ? TemporaryEntry::NO_DESCRIPTOR : -1;
      })) {
    error::throw_os_error(errno, destination);
  }
  if (const int err = temporary.rename_over(name)) error::throw_os_error(err, destination);
}

// How many of the deepest folders of the walk keep their source listing and destination folder
// open: two descriptors each, so a deep tree cannot run the process out of descriptors. A folder
// above them is reopened when the walk climbs back to it.
constexpr std::size_t OPEN_LEVELS = 32;
// A shown path keeps this many leading and trailing components around "...": a path thousands
// of folders deep must not become a message of many kilobytes.
constexpr std::size_t SHOWN_HEAD = 6;
constexpr std::size_t SHOWN_TAIL = 5;

struct ListingCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Listing = std::unique_ptr<DIR, ListingCloser>;

// A listing of the folder open as `fd`, on a descriptor of its own (the listing closes it).
Listing open_listing(int fd, const fs::path& shown) {
  FileDescriptor own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (own.get() < 0) error::throw_os_error(errno, shown);
  DIR* dir = ::fdopendir(own.get());
  if (dir == nullptr) error::throw_os_error(errno, shown);
  own.release();
  return Listing(dir);
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

FileId id_of(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) error::throw_os_error(errno, shown);
  return {st.st_dev, st.st_ino};
}

// One folder on the way down from the copied folder. What it keeps does not grow with the size
// of its listing: its name, where its listing stands, which folders it was, and (while it is one
// of the deepest OPEN_LEVELS) its open listing and destination folder.
struct Level {
  std::string name;  // empty for the copied folder itself
  FileId source_id;
  FileId destination_id;
  long position = 0;  // where the listing stands while it is closed
  Listing listing;    // null while closed
  FileDescriptor destination;

  Level(std::string n, FileId s, FileId d) : name(std::move(n)), source_id(s), destination_id(d) {}
  Level(Level&& other) noexcept = default;
  Level& operator=(Level&&) = delete;
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  ~Level() { close(); }

  bool is_open() const { return listing != nullptr; }
  int source() const { return ::dirfd(listing.get()); }
  void close() {
    if (listing) {
      position = ::telldir(listing.get());
      listing.reset();
    }
    if (destination.get() >= 0) destination.close();
  }
};

// The walk of the copy, depth first, without recursion: it holds one Level per folder between
// the copied folder and the current one. The current folder is always open.
class TreeCopy {
 public:
  TreeCopy(const fs::path& source, const fs::path& destination) {
    for (const auto& part : source) source_parts_.push_back(part.string());
    for (const auto& part : destination) destination_parts_.push_back(part.string());
  }

  FolderCopyResult run(int source_root, int destination_root) {
    Level root("", id_of(source_root, source_path(0)), id_of(destination_root, destination_path(0)));
    root.listing = open_listing(source_root, source_path(0));
    root.destination = FileDescriptor(::fcntl(destination_root, F_DUPFD_CLOEXEC, 0));
    if (root.destination.get() < 0) error::throw_os_error(errno, destination_path(0));
    levels_.push_back(std::move(root));
    while (!levels_.empty()) {
      const std::size_t depth = levels_.size() - 1;
      errno = 0;
      const dirent* entry = ::readdir(levels_[depth].listing.get());
      if (entry == nullptr) {
        if (errno != 0) error::throw_os_error(errno, source_path(depth));
        leave(depth);
        continue;
      }
      const std::string name = entry->d_name;
      if (name != "." && name != "..") copy_entry(depth, name);
    }
    return result_;
  }

 private:
  void copy_entry(std::size_t depth, const std::string& name) {
    const int source_folder = levels_[depth].source();
    const int destination_folder = levels_[depth].destination.get();
    struct stat st {};
    if (::fstatat(source_folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;  // gone since the listing
      error::throw_os_error(errno, source_path(depth, name));
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth >= MAX_COPY_DEPTH) {
        if (result_.too_deep.empty()) result_.too_deep = source_path(depth, name);
        return;
      }
      enter(depth, name, st.st_mode & 07777);
    } else if (S_ISREG(st.st_mode)) {
      copy_file(source_folder, destination_folder, name, source_path(depth, name), destination_path(depth, name));
    } else if (S_ISLNK(st.st_mode)) {
      copy_link(source_folder, destination_folder, name, source_path(depth, name), destination_path(depth, name));
    }
    // FIFOs, sockets and devices are no logs: opening a FIFO would wait for a writer.
  }

  void enter(std::size_t depth, const std::string& name, mode_t mode) {
    FileDescriptor source(
        ::openat(levels_[depth].source(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (source.get() < 0) error::throw_os_error(errno, source_path(depth, name));
    FileDescriptor destination(open_made_folder(levels_[depth].destination.get(), name, mode, destination_path(depth, name)));
    Level level(name, id_of(source.get(), source_path(depth, name)),
                id_of(destination.get(), destination_path(depth, name)));
    level.listing = open_listing(source.get(), source_path(depth, name));
    level.destination = std::move(destination);
    if (levels_.size() > OPEN_LEVELS) levels_[levels_.size() - OPEN_LEVELS].close();
    levels_.push_back(std::move(level));
  }

  // Done with the folder at `depth`: the walk goes on in its parent, which is reopened when it was
  // closed. Through "..", which is no link, and only when it is still the folder that was
  // entered: a folder moved since is not continued.
  void leave(std::size_t depth) {
    if (depth > 0 && !levels_[depth - 1].is_open()) {
      Level& parent = levels_[depth - 1];
      const Level& child = levels_[depth];
      FileDescriptor source(::openat(child.source(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (source.get() < 0) error::throw_os_error(errno, source_path(depth - 1));
      FileDescriptor destination(::openat(child.destination.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (destination.get() < 0) error::throw_os_error(errno, destination_path(depth - 1));
      if (id_of(source.get(), source_path(depth - 1)) != parent.source_id) {
        error::throw_os_error(ENOENT, source_path(depth - 1));
      }
      if (id_of(destination.get(), destination_path(depth - 1)) != parent.destination_id) {
        error::throw_os_error(ENOENT, destination_path(depth - 1));
      }
      parent.listing = open_listing(source.get(), source_path(depth - 1));
      ::seekdir(parent.listing.get(), parent.position);
      parent.destination = std::move(destination);
    }
    levels_.pop_back();
  }

  // The path of `name` in the folder at `depth` (of that folder itself when `name` is empty), in
  // the source tree or in the copy, shortened for messages.
  fs::path source_path(std::size_t depth, const std::string& name = "") const {
    return shown(source_parts_, depth, name);
  }
  fs::path destination_path(std::size_t depth, const std::string& name = "") const {
    return shown(destination_parts_, depth, name);
  }
  fs::path shown(const std::vector<std::string>& base, std::size_t depth, const std::string& name) const {
    const std::size_t count = base.size() + depth + (name.empty() ? 0 : 1);
    const auto part = [&](std::size_t i) -> const std::string& {
      if (i < base.size()) return base[i];
      i -= base.size();
      return i < depth ? levels_[i + 1].name : name;
    };
    fs::path p;
    if (count <= SHOWN_HEAD + SHOWN_TAIL + 1) {
      for (std::size_t i = 0; i < count; ++i) p /= part(i);
      return p;
    }
    for (std::size_t i = 0; i < SHOWN_HEAD; ++i) p /= part(i);
    p /= "...";
    for (std::size_t i = count - SHOWN_TAIL; i < count; ++i) p /= part(i);
    return p;
  }

  std::vector<std::string> source_parts_;
  std::vector<std::string> destination_parts_;
  std::vector<Level> levels_;
  FolderCopyResult result_;
};

}  // namespace

FolderCopyResult copy_folder(const fs::path& source, const fs::path& base, const fs::path& destination) {
  FileDescriptor source_folder(open_interruptible(source, O_RDONLY | O_DIRECTORY));
  if (source_folder.get() < 0) error::throw_os_error(errno, source);
  return copy_folder(source_folder.get(), source, base, destination);
}

FolderCopyResult copy_folder(int open_source_folder, const fs::path& source, const fs::path& base,
                             const fs::path& destination) {
  // A listing of its own: a duplicate would share the position of every earlier listing.
  FileDescriptor source_folder(::openat(open_source_folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (source_folder.get() < 0) error::throw_os_error(errno, source);
  struct stat st {};
  if (::fstat(source_folder.get(), &st) != 0) error::throw_os_error(errno, source);

  std::optional<FileDescriptor> folder;
  folder.emplace(open_interruptible(base, O_RDONLY | O_DIRECTORY));
  if (folder->get() < 0) error::throw_os_error(errno, base);
  fs::path shown = base;
  for (auto it = destination.begin(); it != destination.end(); ++it) {
    shown /= *it;
    const mode_t mode = std::next(it) == destination.end() ? (st.st_mode & 07777) : MADE_FOLDER_MODE;
    const int next = open_made_folder(folder->get(), it->string(), mode, shown);
    folder.emplace(next);
  }
  return TreeCopy(source, shown).run(source_folder.get(), folder->get());
}

void copy_file_over(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) error::throw_os_error(ec.value(), target.string());
}

}  // namespace morvik::platform
