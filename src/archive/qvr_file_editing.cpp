// Appending commands to an archive's script. Every value is checked before the command is built,
// so a refused append leaves the script as it was.
#include <algorithm>

#include <fmt/format.h>

#include "archive/archive_files.h"
#include "archive/qvr_file_parser.h"
#include "error/error_text.h"
#include "lib/text_utils.h"

namespace morvik::archive {
namespace fs = std::filesystem;

namespace {

// Decimal with a sign, and upper-case hex of the magnitude with the same sign: -4096 gives
// "-4096" and "-1000".
std::string dec_and_hex(std::int64_t value) {
  const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  return fmt::format("{}(0x{}{:X})", value, value < 0 ? "-" : "", magnitude);
}

void check_aligned(std::int64_t region_size) {
  if (region_size % REGION_ALIGNMENT != 0) {
    throw error::ValueError(fmt::format("Region size {} is not aligned to 0x1000", dec_and_hex(region_size)));
  }
}

// The fields are unsigned 32-bit: anything else is refused instead of being cut to fit.
std::uint32_t field_value(std::int64_t value, std::string_view field) {
  if (value < 0 || value > 0xFFFFFFFF) {
    throw error::ValueError(fmt::format("Value out of range for {} (0 to 0xFFFFFFFF): {}", field, value));
  }
  return static_cast<std::uint32_t>(value);
}

// A string field must hold UTF-8: the runtime would write other bytes, but no reader could
// parse the archive again.
const std::string& text_value(const std::string& value, std::string_view field) {
  if (lib::replace_invalid_utf8(value) != value) {
    throw error::ValueError(fmt::format("Value for {} is not valid UTF-8: {}", field, error::quote_literal(value)));
  }
  return value;
}

// A bound on the image a new command can carry: no field of an archive that the reader takes
// back is longer, nor the archive as a whole. A larger file is refused while it is read rather
// than after it was read whole; save() decides exactly, from the command's layout.
std::size_t image_limit(const Archive& archive) {
  const std::uint64_t used = archive.ByteSizeLong();
  return static_cast<std::size_t>(used < MAX_ARCHIVE_BYTES ? std::min(MAX_FIELD_BYTES, MAX_ARCHIVE_BYTES - used) : 0);
}

}  // namespace

void QvrFileParser::append_flash(const fs::path& bin_path, std::int64_t address, std::int64_t region_size,
                                 const std::string& extra_info) {
  std::string image = read_whole_file(bin_path, image_limit(archive_));
  const auto data_len = static_cast<std::int64_t>(image.size());
  if (region_size < data_len) {
    throw error::ValueError(
        fmt::format("Region size {} is smaller than data size {}", dec_and_hex(region_size), dec_and_hex(data_len)));
  }
  check_aligned(region_size);
  const std::uint32_t start = field_value(address, "region_start");
  const std::uint32_t size = field_value(region_size, "region_size");
  const std::string& info = text_value(extra_info, "extrainfo");

  Archive::Command command;
  Archive::CmdOpenOcdLoadFlash* load = command.mutable_loadflash();
  load->mutable_commonloadflash()->mutable_commonload()->set_image(std::move(image));
  load->mutable_commonloadflash()->set_region_start(start);
  load->mutable_commonloadflash()->set_region_size(size);
  load->set_address(start);
  load->set_extrainfo(info);
  *archive_.add_script() = std::move(command);
}

void QvrFileParser::append_rram(const fs::path& bin_path, std::int64_t address, const std::string& extra_info) {
  std::string image = read_whole_file(bin_path, image_limit(archive_));
  const std::uint32_t start = field_value(address, "region_start");
  const std::uint32_t size = field_value(static_cast<std::int64_t>(image.size()), "region_size");
  const std::string& info = text_value(extra_info, "extrainfo");

  Archive::Command command;
  Archive::CmdOpenOcdLoadRram* load = command.mutable_loadrram();
  load->mutable_commonloadrram()->mutable_commonload()->set_image(std::move(image));
  load->mutable_commonloadrram()->set_region_start(start);
  load->mutable_commonloadrram()->set_region_size(size);
  load->set_address(start);
  load->set_extrainfo(info);
  *archive_.add_script() = std::move(command);
}

void QvrFileParser::append_erase_flash(std::int64_t address, std::int64_t region_size) {
  check_aligned(region_size);
  const std::uint32_t start = field_value(address, "address");
  const std::uint32_t size = field_value(region_size, "region_size");

  Archive::Command command;
  Archive::CmdOpenOcdEraseFlash* erase = command.mutable_eraseflash();
  erase->mutable_commoneraseflash()->set_address(start);
  erase->mutable_commoneraseflash()->set_region_size(size);
  erase->set_base_address(FLASH_ERASE_BASE_ADDRESS);
  *archive_.add_script() = std::move(command);
}

void QvrFileParser::append_erase_rram(std::int64_t address, std::int64_t region_size) {
  check_aligned(region_size);
  const std::uint32_t start = field_value(address, "region_start");
  const std::uint32_t size = field_value(region_size, "region_size");

  Archive::Command command;
  Archive::CmdOpenOcdEraseRram* erase = command.mutable_eraserram();
  erase->mutable_commoneraserram()->set_region_start(start);
  erase->mutable_commoneraserram()->set_region_size(size);
  erase->set_base_address(RRAM_ERASE_BASE_ADDRESS);
  *archive_.add_script() = std::move(command);
}

}  // namespace morvik::archive
