#include "archive/qvr_file_parser.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/stubs/logging.h>

#include "archive/archive_field_counter.h"
#include "archive/archive_files.h"
#include "error/os_error.h"
#include "lib/interrupt.h"
#include "platform/file_descriptor.h"
#include "platform/input_file.h"
#include "platform/output_file.h"

namespace morvik::archive {
namespace fs = std::filesystem;
namespace pb = google::protobuf;

namespace {

// The protobuf runtime reports some decode failures (a string field holding invalid UTF-8) only
// through its log, on standard error. While a parse runs on this thread its messages are kept
// for the DecodeError text instead; elsewhere they go where the runtime would have sent them.
thread_local std::string* parse_messages = nullptr;

void capture_runtime_log(pb::LogLevel level, const char* filename, int line, const std::string& message) {
  if (parse_messages != nullptr && level < pb::LOGLEVEL_FATAL) {
    if (!parse_messages->empty()) *parse_messages += "; ";
    *parse_messages += message;
    return;
  }
  static const char* const level_names[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  fmt::print(stderr, "[libprotobuf {} {}:{}] {}\n", level_names[level], filename, line, message);
}

class ParseMessages {
 public:
  ParseMessages() {
    static const bool installed = (pb::SetLogHandler(&capture_runtime_log), true);
    (void)installed;
    parse_messages = &text_;
  }
  ~ParseMessages() { parse_messages = nullptr; }
  ParseMessages(const ParseMessages&) = delete;
  ParseMessages& operator=(const ParseMessages&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// What every refusal of an archive's bytes says first. The path is quoted as every error text
// quotes one, its control characters escaped.
std::string parse_error_text(const fs::path& path) {
  return fmt::format("Error parsing message with type 'Archive' from {}", error::quote_literal(path.string()));
}

// The runtime keeps a declared field that arrives with another wire type as an unknown field,
// which would show the archive without it as though nothing were missing. No writer of this
// format produces that, so it is refused like any other malformed input.
void refuse_misdeclared_fields(const pb::Message& message, const fs::path& path) {
  const pb::Reflection* reflection = message.GetReflection();
  const pb::UnknownFieldSet& unknown = reflection->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (const pb::FieldDescriptor* field = message.GetDescriptor()->FindFieldByNumber(unknown.field(i).number())) {
      throw DecodeError(
          fmt::format("{}: field '{}' has the wrong wire type", parse_error_text(path), field->full_name()));
    }
  }
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      const int n = reflection->FieldSize(message, field);
      for (int k = 0; k < n; ++k) refuse_misdeclared_fields(reflection->GetRepeatedMessage(message, field, k), path);
    } else {
      refuse_misdeclared_fields(reflection->GetMessage(message, field), path);
    }
  }
}

// Each command or unknown field costs the parser far more memory than its two bytes in the file,
// so an archive of more than MAX_COMMANDS is refused while it is read, before it is built.
DecodeError too_many_commands(const fs::path& path) {
  return DecodeError(fmt::format("{}: more than {} commands, more than a chip's storage could use",
                                 parse_error_text(path), MAX_COMMANDS));
}
// An archive written from this schema has no unknown fields; one from a newer writer a handful
// per command.
constexpr std::uint64_t MAX_UNKNOWN_FIELDS = std::uint64_t{1} << 20;

// The file's bytes for the parser, block by block; a Ctrl+C on the main thread ends the input
// early, so that a large archive is not read to its end first. So does a command or an unknown
// field past the most that a real archive has.
class InterruptibleFileStream : public pb::io::CopyingInputStream {
 public:
  InterruptibleFileStream(platform::FileDescriptor fd, const fs::path& path) : fd_(std::move(fd)), path_(path) {}

  int Read(void* buffer, int size) override {
    if (lib::is_main_thread() && lib::interrupt_pending()) return -1;
    std::size_t n = 0;
    try {
      n = platform::read_interruptible(fd_.get(), static_cast<char*>(buffer), static_cast<std::size_t>(size), path_);
    } catch (...) {
      // Nothing is thrown through the runtime's parser: the input ends here, and the failure (a
      // failed read, or the Ctrl+C that broke one off) waits for the parse to end.
      failure_ = std::current_exception();
      return -1;
    }
    if (!fields_.feed(std::string_view(static_cast<const char*>(buffer), n))) return -1;
    return static_cast<int>(n);
  }
  // Throws what ended a read, if anything did.
  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }
  // What was counted up to where the input ended.
  const ArchiveFieldCounter& fields() const { return fields_; }

 private:
  platform::FileDescriptor fd_;
  fs::path path_;
  std::exception_ptr failure_;
  ArchiveFieldCounter fields_{MAX_COMMANDS, MAX_UNKNOWN_FIELDS};
};

// The serialized archive for save(): appended block by block to a buffer reserved whole, with a
// Ctrl+C check between blocks. The runtime's own SerializeToString zero-fills the full size
// first and then copies without a pause, which for an archive of a large image takes seconds.
class InterruptibleStringSink : public pb::io::CopyingOutputStream {
 public:
  explicit InterruptibleStringSink(std::string& out) : out_(out) {}
  bool Write(const void* buffer, int size) override {
    if (lib::is_main_thread() && lib::interrupt_pending()) return false;
    out_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(size));
    return true;
  }

 private:
  std::string& out_;
};

std::int64_t external_flash_offset(const Archive::MetaInfo& meta) {
  return meta.platform().family() == EXTERNAL_FLASH_FAMILY ? EXTERNAL_FLASH_OFFSET : 0;
}

FlashCommand flash_command(const Archive::CmdOpenOcdLoadFlashBase& region, const std::string& extrainfo,
                           std::int64_t offset) {
  const std::string& image = region.commonload().image();
  return FlashCommand{Bytes(image.begin(), image.end()), std::int64_t{region.region_start()} + offset,
                      std::int64_t{region.region_size()}, extrainfo};
}

// The longest length that a length-delimited field among `fields` declares, those inside their
// groups included (a group has no length of its own).
std::uint64_t largest_field(const pb::UnknownFieldSet& fields) {
  std::uint64_t largest = 0;
  for (int i = 0; i < fields.field_count(); ++i) {
    const pb::UnknownField& field = fields.field(i);
    if (field.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED) {
      largest = std::max<std::uint64_t>(largest, field.length_delimited().size());
    } else if (field.type() == pb::UnknownField::TYPE_GROUP) {
      largest = std::max(largest, largest_field(field.group()));
    }
  }
  return largest;
}

}  // namespace

ArchiveLayout archive_layout(const Archive& archive) {
  // A field inside another is shorter than it: only the archive's own fields can be the longest.
  ArchiveLayout layout{archive.ByteSizeLong(), largest_field(archive.GetReflection()->GetUnknownFields(archive))};
  if (archive.has_meta()) {
    layout.largest_field = std::max<std::uint64_t>(layout.largest_field, archive.meta().ByteSizeLong());
  }
  for (const Archive::Command& command : archive.script()) {
    layout.largest_field = std::max<std::uint64_t>(layout.largest_field, command.ByteSizeLong());
  }
  return layout;
}

bool reader_takes(const ArchiveLayout& layout) {
  return layout.bytes <= MAX_ARCHIVE_BYTES && layout.largest_field <= MAX_FIELD_BYTES;
}

std::optional<std::string_view> command_kind(const Archive::Command& command) {
  if (command.cmdUnion_case() == Archive::Command::CMDUNION_NOT_SET) return std::nullopt;
  // The member's name as the schema declares it ("loadFlash", ...); it lives as long as the program.
  return Archive::Command::descriptor()->FindFieldByNumber(command.cmdUnion_case())->name();
}

QvrFileParser::QvrFileParser(const fs::path& path) {
  // Parsed straight from the descriptor: the file's bytes are never held beside the message.
  InterruptibleFileStream file(platform::open_for_reading(path), path);
  pb::io::CopyingInputStreamAdaptor input(&file);
  ParseMessages messages;
  const bool parsed = archive_.ParseFromZeroCopyStream(&input);
  lib::check_interrupt();  // a Ctrl+C that cut the parse short is the reason, not the bytes
  file.rethrow_failure();
  // Checked whatever the parser made of it: an input cut at a field boundary parses.
  if (file.fields().commands() > MAX_COMMANDS) throw too_many_commands(path);
  if (file.fields().unknown_fields() > MAX_UNKNOWN_FIELDS) {
    throw DecodeError(fmt::format("{}: more than {} fields that the archive format does not know",
                                  parse_error_text(path), MAX_UNKNOWN_FIELDS));
  }
  if (!parsed) {
    std::string text = parse_error_text(path);
    if (!messages.text().empty()) text += ": " + messages.text();
    throw DecodeError(text);
  }
  refuse_misdeclared_fields(archive_, path);
}

std::vector<RramCommand> QvrFileParser::get_rram_commands() const {
  std::vector<RramCommand> result;
  for (const Archive::Command& command : archive_.script()) {
    if (command.cmdUnion_case() != Archive::Command::kLoadRram) continue;
    const Archive::CmdOpenOcdLoadRram& load = command.loadrram();
    const std::string& image = load.commonloadrram().commonload().image();
    result.push_back(RramCommand{Bytes(image.begin(), image.end()), std::int64_t{load.commonloadrram().region_start()},
                                 load.extrainfo()});
  }
  return result;
}

std::vector<EraseFlashCommand> QvrFileParser::get_erase_flash_commands() const {
  const std::int64_t offset = external_flash_offset(meta());
  std::vector<EraseFlashCommand> result;
  for (const Archive::Command& command : archive_.script()) {
    if (command.cmdUnion_case() != Archive::Command::kEraseFlash) continue;
    const Archive::CmdOpenOcdEraseFlash& erase = command.eraseflash();
    result.push_back(EraseFlashCommand{std::int64_t{erase.commoneraseflash().region_size()},
                                       std::int64_t{erase.commoneraseflash().address()} + offset,
                                       std::int64_t{erase.base_address()}});
  }
  return result;
}

std::vector<FlashCommand> QvrFileParser::get_flash_commands() const {
  const std::int64_t offset = external_flash_offset(meta());
  std::vector<FlashCommand> result;
  for (const Archive::Command& command : archive_.script()) {
    if (command.cmdUnion_case() == Archive::Command::kLoadFlash) {
      result.push_back(flash_command(command.loadflash().commonloadflash(), command.loadflash().extrainfo(), offset));
    } else if (command.cmdUnion_case() == Archive::Command::kLoadFlashNvds) {
      result.push_back(
          flash_command(command.loadflashnvds().commonloadflash(), command.loadflashnvds().extrainfo(), offset));
    }
  }
  return result;
}

std::vector<EraseRramCommand> QvrFileParser::get_erase_rram_commands() const {
  std::vector<EraseRramCommand> result;
  for (const Archive::Command& command : archive_.script()) {
    if (command.cmdUnion_case() != Archive::Command::kEraseRram) continue;
    const Archive::CmdOpenOcdEraseRram& erase = command.eraserram();
    result.push_back(EraseRramCommand{std::int64_t{erase.commoneraserram().region_start()},
                                      std::int64_t{erase.commoneraserram().region_size()},
                                      std::int64_t{erase.base_address()}});
  }
  return result;
}

void QvrFileParser::save(const fs::path& path) const {
  const platform::ReplacedFileLock lock(path, platform::LockKind::EXCLUSIVE, {});
  save(path, lock);
}

void QvrFileParser::save(const fs::path& path, const platform::ReplacedFileLock& held) const {
  // An archive that every later read would refuse is not written.
  if (static_cast<std::uint64_t>(archive_.script_size()) > MAX_COMMANDS) throw too_many_commands(path);
  // Checked from the sizes, before 2 GiB are serialized only to be thrown away.
  const ArchiveLayout layout = archive_layout(archive_);
  if (!reader_takes(layout)) throw DecodeError(parse_error_text(path));
  const auto size = static_cast<std::size_t>(layout.bytes);
  std::string data;
  data.reserve(size);
  bool serialized = false;
  {
    InterruptibleStringSink sink(data);
    pb::io::CopyingOutputStreamAdaptor output(&sink, 1 << 20);
    serialized = archive_.SerializeToZeroCopyStream(&output) && output.Flush();
  }
  lib::check_interrupt();
  // The runtime refuses only a message of 2 GiB or more, which the reader would refuse too.
  error::ensure(serialized, "archive serialized");
  platform::save_output_file(path, data, held);
}

}  // namespace morvik::archive
