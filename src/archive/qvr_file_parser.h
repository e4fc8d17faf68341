// The archive file (.qvr, one serialized Archive message) as one object: read it, turn its script
// into load and erase commands with absolute addresses, describe it, export its payloads, append
// commands and write it back.
//
//   QvrFileParser parser("image.qvr");      // OsError when unreadable, DecodeError when not an Archive
//   for (const std::string& line : parser.get_all_info()) log.info("{}", line);
//   parser.export_binaries("out");           // one file per payload: "000_loadFlash_addr_00200000_app.bin"
//   parser.append_flash("app.bin", 0x10000, 0x2000, "app");   // ValueError on a bad region size
//   parser.save("image.qvr", lock);          // replaces the file only once the new one is complete
//
// Nothing here logs, touches a device or throws an error of the ZorvaneError family: unreadable
// files are OsError, bytes that are not an Archive are DecodeError, bad append values ValueError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/qvr_isp.pb.h"
#include "error/plain_errors.h"
#include "lib/bytes_utils.h"
#include "platform/advisory_lock.h"

namespace morvik::archive {

using ::Archive;

// Bytes that are not a valid encoding of an Archive.
class DecodeError : public error::PlainError {
 public:
  using PlainError::PlainError;
  const char* kind() const noexcept override { return "DecodeError"; }
};

// Added to flash addresses (loads and erases) of archives whose platform family is exactly this.
inline constexpr std::string_view EXTERNAL_FLASH_FAMILY = "qvr34";
inline constexpr std::int64_t EXTERNAL_FLASH_OFFSET = 0x200000;

// Region sizes of the appends must be multiples of this.
inline constexpr std::int64_t REGION_ALIGNMENT = 0x1000;
// The most commands a real archive holds: one per erase unit of a 32-bit address space. A read
// refuses an archive of more, and save() does not write one.
inline constexpr std::uint64_t MAX_COMMANDS = (std::uint64_t{1} << 32) / REGION_ALIGNMENT;
// The largest archive the reader takes back, as the protobuf runtime reads a stream: the whole
// message must end before INT_MAX bytes (its input stops there, and a message that reaches that
// point counts as cut short), and no length-delimited field (the meta, a command, an unknown
// field) may declare more than INT_MAX - 16 bytes (the runtime keeps 16 bytes of look-ahead
// within an int). A one-command archive so ends at 2,147,483,637 bytes; with a meta of 9 bytes
// before the command, at 2,147,483,646. save() writes no archive past either.
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 2'147'483'646;
inline constexpr std::uint64_t MAX_FIELD_BYTES = 2'147'483'631;
// Base addresses that the erase appends record.
inline constexpr std::uint32_t FLASH_ERASE_BASE_ADDRESS = 0x200000;
inline constexpr std::uint32_t RRAM_ERASE_BASE_ADDRESS = 0;

// The command records: absolute addresses, held in 64 bits because a 32-bit archive value plus
// the flash offset may leave the 32-bit range (the sum is not reduced).
struct RramCommand {
  Bytes image;
  std::int64_t address;
  std::string partition_name;
  bool operator==(const RramCommand&) const = default;
};

struct FlashCommand {
  Bytes image;
  std::int64_t address;         // family offset applied
  std::int64_t partition_size;  // erased at `address` before the image is programmed
  std::string partition_name;
  bool operator==(const FlashCommand&) const = default;
};

struct EraseFlashCommand {
  std::int64_t region_size;
  std::int64_t address;       // family offset applied
  std::int64_t base_address;  // as stored; never applied
  bool operator==(const EraseFlashCommand&) const = default;
};

struct EraseRramCommand {
  std::int64_t region_start;
  std::int64_t region_size;
  std::int64_t base_address;  // as stored; never applied
  bool operator==(const EraseRramCommand&) const = default;
};

// A command's kind: the name of the member of its oneof that is set ("loadFlash", ...), or
// nothing when none is set.
std::optional<std::string_view> command_kind(const Archive::Command& command);

// What export_binaries takes from one command: the payload (a view into the command) and the
// file-name suffix before cleaning.
struct ExtractedPayload {
  std::string_view payload;
  std::string suffix;
};
// Nothing for the kinds without a payload (the two erases) and for a command without a member.
std::optional<ExtractedPayload> extract_payload(const Archive::Command& command);

// The measures of an archive's serialized form that decide whether the reader takes it.
struct ArchiveLayout {
  std::uint64_t bytes;          // the whole message
  std::uint64_t largest_field;  // the longest length a length-delimited field declares
  bool operator==(const ArchiveLayout&) const = default;
};
// Computed from the message, without serializing it.
ArchiveLayout archive_layout(const Archive& archive);
bool reader_takes(const ArchiveLayout& layout);

class QvrFileParser {
 public:
  // Reads and parses the whole file at `path`. Throws OsError when it cannot be read (missing,
  // a folder, no access) and DecodeError when its bytes are not an Archive.
  explicit QvrFileParser(const std::filesystem::path& path);

  // The script's commands of each kind, in script order; new vectors on every call.
  std::vector<RramCommand> get_rram_commands() const;
  std::vector<EraseFlashCommand> get_erase_flash_commands() const;
  std::vector<FlashCommand> get_flash_commands() const;  // loadFlash and loadFlashNvds
  std::vector<EraseRramCommand> get_erase_rram_commands() const;

  // The description: the meta block, the script header and one block per command (lines
  // without terminators).
  std::vector<std::string> get_all_info() const;
  // Creates `out_dir` (an empty one names the working folder) and writes each non-empty payload
  // into a file of its own directly in it. Throws OsError at the first failure; the files
  // written before it stay.
  void export_binaries(const std::filesystem::path& out_dir) const;

  // Each append reads what it needs, checks, and only then adds one command at the end of the
  // script; on any failure the script is unchanged. Integers are the command line's: negative
  // or wider than 32 bits is refused (ValueError) when the value is stored.
  // `region_size` must hold the file and be a multiple of 0x1000.
  void append_flash(const std::filesystem::path& bin_path, std::int64_t address, std::int64_t region_size,
                    const std::string& extra_info);
  // The region size recorded is the file's length.
  void append_rram(const std::filesystem::path& bin_path, std::int64_t address, const std::string& extra_info);
  void append_erase_flash(std::int64_t address, std::int64_t region_size);
  void append_erase_rram(std::int64_t address, std::int64_t region_size);

  // Writes the archive as it now stands to `path` through a temporary file beside it, renamed
  // over `path` only when complete: a failure leaves an existing file as it was. The folder is
  // not created. Throws OsError; DecodeError, with the text a read of the result would give,
  // before anything is written, for an archive that the reader would refuse: more than
  // MAX_COMMANDS commands, or past MAX_ARCHIVE_BYTES or MAX_FIELD_BYTES. `held` is the
  // exclusive lock of `path`, which the caller holds: the file may be written in place.
  void save(const std::filesystem::path& path, const platform::ReplacedFileLock& held) const;
  // As above, under the exclusive lock of `path` taken for the save alone (a caller that read
  // the archive under that lock hands it in instead: a second lock of one file would wait for
  // the first).
  void save(const std::filesystem::path& path) const;

  const Archive& archive() const { return archive_; }
  // The archive's meta; all defaults when the file has none.
  const Archive::MetaInfo& meta() const { return archive_.meta(); }

 private:
  Archive archive_;
};

}  // namespace morvik::archive
