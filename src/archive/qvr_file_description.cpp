// The two read-only views of an archive: its description as text lines and the export of its
// payloads as files.
#include <fmt/format.h>

#include "archive/qvr_file_parser.h"
#include "error/os_error.h"
#include "lib/interrupt.h"
#include "platform/make_folders.h"
#include "platform/output_file.h"

namespace morvik::archive {
namespace fs = std::filesystem;

namespace {

// Eight digits hold the largest 32-bit value, so the width is fixed: 0x201000 gives "00201000".
// The "0x" is left to the callers because the export puts the bare digits into file names.
std::string hex8(std::uint32_t value) { return fmt::format("{:08X}", value); }

std::string image_size(const std::string& image) { return fmt::format("{} bytes", image.size()); }

// Keeps letters, digits, "_", "." and "-"; every run of anything else becomes one "_", and
// underscores at both ends go. The result can never name another folder.
std::string clean_suffix(std::string_view raw) {
  // The ranges are spelled out so the answer depends on neither the locale nor the sign of char:
  // each byte of a UTF-8 letter outside ASCII falls outside them and is replaced.
  auto kept = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  };
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    // An underscore is itself a kept character, so "a__b" stays as it is, while the run in "a//b"
    // shrinks to "a_b".
    if (kept(raw[i])) {
      out.push_back(raw[i++]);
      continue;
    }
    out.push_back('_');
    while (i < raw.size() && !kept(raw[i])) ++i;
  }
  // An empty input, or one with nothing but underscores left, has no first character to keep;
  // substr at npos would throw, so it returns early.
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "";
  // For "/etc/passwd" out is "_etc_passwd": first is 1 and the last index kept is 10, so 10
  // characters remain.
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

// The region lines that the three region loads share; RRAM loads keep their region in the same
// message type as flash loads.
void describe_region(const Archive::CmdOpenOcdLoadFlashBase& region, std::vector<std::string>& lines) {
  // An unset nested message reads as its default instance, so a load without a region or image
  // reports zeros and "0 bytes" instead of failing.
  lines.push_back("  - Region Start: 0x" + hex8(region.region_start()));
  lines.push_back("  - Region Size: 0x" + hex8(region.region_size()));
  lines.push_back("  - Image Size: " + image_size(region.commonload().image()));
}

// Adds only the indented detail lines; the heading and the closing empty line come from
// get_all_info. Text fields such as extrainfo go in unchanged, since clean_suffix serves file
// names only.
void describe_command(const Archive::Command& command, std::vector<std::string>& lines) {
  switch (command.cmdUnion_case()) {
    case Archive::Command::kLoadFlash: {
      const auto& load = command.loadflash();
      lines.push_back("  - Flash Load Command");
      lines.push_back("  - Address: 0x" + hex8(load.address()));
      describe_region(load.commonloadflash(), lines);
      lines.push_back("  - Partition: " + load.extrainfo());
      break;
    }
    case Archive::Command::kLoadRram: {
      const auto& load = command.loadrram();
      lines.push_back("  - RRAM Load Command");
      lines.push_back("  - Address: 0x" + hex8(load.address()));
      describe_region(load.commonloadrram(), lines);
      lines.push_back("  - Partition: " + load.extrainfo());
      break;
    }
    case Archive::Command::kLoadFlashNvds: {
      const auto& load = command.loadflashnvds();
      lines.push_back("  - Flash NVDS Load Command");
      describe_region(load.commonloadflash(), lines);
      lines.push_back("  - Extra Info: " + load.extrainfo());
      break;
    }
    case Archive::Command::kLoadOtpNvds:
      lines.push_back("  - OTP NVDS Load Command");
      lines.push_back("  - Image Size: " + image_size(command.loadotpnvds().commonload().image()));
      break;
    case Archive::Command::kEraseRram: {
      const auto& erase = command.eraserram();
      lines.push_back("  - RRAM Erase Command");
      lines.push_back("  - Base Address: 0x" + hex8(erase.base_address()));
      lines.push_back("  - Region Start: 0x" + hex8(erase.commoneraserram().region_start()));
      lines.push_back("  - Region Size: 0x" + hex8(erase.commoneraserram().region_size()));
      break;
    }
    case Archive::Command::kEraseFlash: {
      const auto& erase = command.eraseflash();
      lines.push_back("  - Flash Erase Command");
      lines.push_back("  - Base Address: 0x" + hex8(erase.base_address()));
      lines.push_back("  - Address: 0x" + hex8(erase.commoneraseflash().address()));
      lines.push_back("  - Region Size: 0x" + hex8(erase.commoneraseflash().region_size()));
      break;
    }
    case Archive::Command::kNvdsReadModWrite: {
      const auto& rmw = command.nvdsreadmodwrite();
      lines.push_back("  - NVDS Read/Modify/Write Command");
      lines.push_back(std::string("  - Invert: ") + (rmw.invert() ? "True" : "False"));
      lines.push_back("  - NVDS Content Size: " + image_size(rmw.nvdscontent()));
      break;
    }
    case Archive::Command::kCmdExtend: {
      const auto& extend = command.cmdextend();
      lines.push_back("  - Extended Command");
      lines.push_back(fmt::format("  - Type: {}", extend.type()));
      lines.push_back("  - Image Size: " + image_size(extend.commonload().image()));
      lines.push_back("  - Extra Info: " + extend.extrainfo());
      break;
    }
    case Archive::Command::CMDUNION_NOT_SET:
      break;
  }
}

// Ties one oneof case to the function that reads it. The lambdas below capture nothing, so they
// convert to plain function pointers and the table needs no other state.
struct Extractor {
  Archive::Command::CmdUnionCase kind;
  // Call it only with a command of the row's kind: on another kind the accessors return default
  // messages, and the result would be an empty payload rather than an error.
  ExtractedPayload (*extract)(const Archive::Command& command);
};
// One row per kind that carries a payload; the two erase kinds have none.
const Extractor EXTRACTORS[] = {
    {Archive::Command::kLoadFlash,
     [](const Archive::Command& c) {
       // The suffix is still raw text from the archive and may hold separators; export_binaries
       // cleans it. Address 0x1234 with "../up" gives "addr_00001234_../up", later
       // "addr_00001234_.._up".
       const auto& load = c.loadflash();
       return ExtractedPayload{load.commonloadflash().commonload().image(),
                               "addr_" + hex8(load.address()) + "_" + load.extrainfo()};
     }},
    {Archive::Command::kLoadRram,
     [](const Archive::Command& c) {
       const auto& load = c.loadrram();
       return ExtractedPayload{load.commonloadrram().commonload().image(),
                               "addr_" + hex8(load.address()) + "_" + load.extrainfo()};
     }},
    {Archive::Command::kLoadFlashNvds,
     [](const Archive::Command& c) {
       const auto& load = c.loadflashnvds();
       return ExtractedPayload{load.commonloadflash().commonload().image(), load.extrainfo()};
     }},
    {Archive::Command::kLoadOtpNvds,
     [](const Archive::Command& c) {
       return ExtractedPayload{c.loadotpnvds().commonload().image(), "otp_nvds"};
     }},
    {Archive::Command::kCmdExtend,
     [](const Archive::Command& c) {
       const auto& extend = c.cmdextend();
       return ExtractedPayload{extend.commonload().image(),
                               fmt::format("type_{}_{}", extend.type(), extend.extrainfo())};
     }},
    {Archive::Command::kNvdsReadModWrite,
     [](const Archive::Command& c) {
       return ExtractedPayload{c.nvdsreadmodwrite().nvdscontent(), "nvds"};
     }},
};

}  // namespace

// An empty optional means the kind has no payload at all, while a load whose image is empty still
// returns a value, so callers have to test both.
std::optional<ExtractedPayload> extract_payload(const Archive::Command& command) {
  for (const Extractor& row : EXTRACTORS) {
    if (row.kind == command.cmdUnion_case()) return row.extract(command);
  }
  return std::nullopt;
}

std::vector<std::string> QvrFileParser::get_all_info() const {
  const Archive::MetaInfo& m = meta();
  const Archive::Platform& platform = m.platform();
  std::vector<std::string> lines = {
      "=== Archive Meta Information ===",
      "Signature: " + m.signature(),
      fmt::format("Platform: {}/{}/{} (rev: {})", platform.family(), platform.name(), platform.board(),
                  platform.revision()),
      "MPR Start: 0x" + hex8(m.mpr_start()),
      "MPR Size: 0x" + hex8(m.mpr_size()),
      "MPR Lock Size: 0x" + hex8(m.mpr_lock_size()),
      fmt::format("OTA: {}", m.ota()),
      "SDK Version: " + m.sdk_ver(),
      fmt::format("Secure Debug: {}", m.sec_dbg()),
      fmt::format("Secure Boot: {}", m.sec_boot()),
      "",
      "=== Script Commands ===",
  };
  int index = 0;
  for (const Archive::Command& command : archive_.script()) {
    lib::check_interrupt();
    // The index counts every command, also one without a member, which is labelled "None".
    lines.push_back(fmt::format("Command {}: {}", index++, command_kind(command).value_or("None")));
    describe_command(command, lines);
    lines.emplace_back();
  }
  return lines;
}

void QvrFileParser::export_binaries(const fs::path& out_dir) const {
  // An empty path stands for the working folder: there is nothing to make, and joining it with a
  // name below gives the bare name.
  if (!out_dir.empty()) platform::make_folders(out_dir);
  // Starts at -1 because the increment sits before the skip below. Commands without a file use up
  // a number too, so 007 in a file name is Command 7 in get_all_info.
  int index = -1;
  for (const Archive::Command& command : archive_.script()) {
    lib::check_interrupt();
    ++index;
    const std::optional<ExtractedPayload> extracted = extract_payload(command);
    if (!extracted || extracted->payload.empty()) continue;
    // A value from extract_payload means a member is set, so the kind can be dereferenced. The
    // index keeps names apart when kind and suffix repeat; 03 is a minimum width, so 7 gives "007"
    // and 1000 stays "1000".
    const std::string name =
        fmt::format("{:03}_{}_{}.bin", index, *command_kind(command), clean_suffix(extracted->suffix));
    platform::export_output_file(out_dir / name, extracted->payload);
  }
}

}  // namespace morvik::archive
