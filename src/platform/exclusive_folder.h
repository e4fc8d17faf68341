// Folders and files that a run makes for itself (its logs) in a place that other users may write
// to as well: each is created by this run alone and never through a symbolic link. A folder is
// made with mkdir and then opened O_DIRECTORY|O_NOFOLLOW; a file is created
// O_CREAT|O_EXCL|O_NOFOLLOW relative to its folder's descriptor, and opened again, moved, read or
// removed relative to it too, so nothing that appears at a path later can redirect it. A name
// already taken (a run in the same second, a run with the same process id in another container,
// something planted) is never reused: the entry takes the same name with "_2", "_3", ... (a
// file's goes before its extension).
//
//   auto tool = platform::ExclusiveFolder::open("logs/tool");  // itself may be a link the user made
//   auto session = tool->make_folder("20250901_134503_prog_bin_COM3");
//   platform::NewFile log = session->create_file("tool_detail.log");
//   std::FILE* stream = platform::append_stream(std::move(log.fd), session->path() / log.name);
//
// Failures raise error::OsError naming the path ("[Errno 17] File exists: 'logs/tool/x'").
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "platform/temporary_entry.h"

namespace morvik::platform {

struct NewFile {
  FileDescriptor fd;
  std::string name;  // the name it got in its folder
};

class ExclusiveFolder {
 public:
  // Opens the folder `path`, made first with its missing parents; links on the way are followed
  // as open() follows them.
  static std::shared_ptr<const ExclusiveFolder> open(const std::filesystem::path& path);

  ExclusiveFolder(FileDescriptor fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // Absolute and normalised, for names and messages; the descriptor is what the calls use.
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Makes a new folder `name` in this one (name_2, name_3, ... when taken) and opens it.
  std::shared_ptr<const ExclusiveFolder> make_folder(std::string_view name) const;

  // Creates a new file `name` in this one for writing (name_2.ext, ... when taken). A name for
  // which `also_taken` returns true counts as taken although nothing stands there.
  NewFile create_file(std::string_view name,
                      const std::function<bool(const std::string&)>& also_taken = nullptr) const;

  // Opens a file of this run's again, for appending or for reading; a link there is refused.
  FileDescriptor reopen_to_append(std::string_view name) const;
  FileDescriptor open_to_read(std::string_view name) const;

  // Moves the file `name` into `to` under `to_name` (to_name_2.ext, ... when taken, or when
  // `also_taken` says so), never replacing anything there. Returns the name it got.
  std::string move_file(std::string_view name, const ExclusiveFolder& to, std::string_view to_name,
                        const std::function<bool(const std::string&)>& also_taken = nullptr) const;

  // Whether anything (a link included) stands at `name`.
  bool has_entry(std::string_view name) const;

  // Removes the file `name`; returns 0 or the errno of the failure.
  int remove_file(std::string_view name) const;

 private:
  FileDescriptor fd_;
  std::filesystem::path path_;
};

// A new file under a hidden temporary name in `folder`, made as a new file is, that commit()
// renames over `name` (an entry there, a link included, is replaced itself, never written
// through) once it is complete; anything else removes it again.
class ReplacingFile {
 public:
  ReplacingFile(std::shared_ptr<const ExclusiveFolder> folder, std::string name);
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  int fd() const { return fd_.get(); }
  // Appends all of `data`, with no Ctrl+C check: the logs are finished after a Ctrl+C too.
  void write(std::string_view data);
  void commit();

 private:
  std::shared_ptr<const ExclusiveFolder> folder_;  // outlives entry_, which holds its descriptor
  std::string name_;
  TemporaryEntry entry_;
  FileDescriptor fd_;
  off_t written_ = 0;
};

// `name` with "_n" before its extension ("retry_2.log", 3 gives "retry_2_3.log").
std::string numbered_file_name(std::string_view name, int n);

// A stdio stream that appends to the file open as `fd`; it owns the descriptor from then on.
std::FILE* append_stream(FileDescriptor fd, const std::filesystem::path& shown);

// fstat() of the file open as `fd`; a failure throws OsError naming `shown`.
struct stat file_status(int fd, const std::filesystem::path& shown);

}  // namespace morvik::platform
