/*
 * Sets up a simulated chip on a pseudo-terminal and a working folder with a loader image, runs the
 * host program there, and reads back what the run left. The constructor prepares everything, so a
 * test can add input files and call host() straight away. The readers then look at the folder's
 * logs and at the chip's own record of received traffic; missing reports or session folders give
 * empty results.
 */
#include "testing/device_run.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "testing/archive_tools.h"
#include "testing/sim_chip/wire_codec.h"

namespace fs = std::filesystem;

namespace morvik::testing {
namespace {

// Splits one line into cells in a single pass, with `quoted` telling whether a comma is text or a
// separator. For example, x,"a ""b"", c" gives the two cells x and a "b", c.
std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(cell);
      cell.clear();
    } else if (c != '\r') {
      // A carriage return outside quotes is dropped, so the last cell of a CRLF line ends clean.
      cell += c;
    }
  }
  // The last cell has no comma after it, so it is added here; "a,b," gives three cells, the last
  // one empty.
  out.push_back(cell);
  return out;
}

}  // namespace

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen() % 255);  // never 0xFF
  return out;
}

sim::ChipConfig resident_loader_config() {
  sim::ChipConfig c;
  c.mode = sim::ChipMode::RESIDENT;
  c.pacing = false;
  c.boot_event_on_open = true;
  return c;
}

sim::ChipConfig boot_rom_config() {
  sim::ChipConfig c;
  c.mode = sim::ChipMode::BOOT_ROM;
  c.pacing = false;
  return c;
}

// The chip is built on pty, which is declared before it and so is constructed first and destroyed
// last.
DeviceRun::DeviceRun(sim::ChipConfig config) : chip(std::make_unique<sim::SimChip>(pty, std::move(config))) {
  fs::create_directories(dir / "binfile");
  // The fixed seed gives every run the same 3000 bytes, and loader_image keeps them for
  // comparison.
  loader_image = random_bytes(3000, 99);
  write("binfile/morvik.bin", loader_image);
}

std::vector<std::string> DeviceRun::args_with_serial(std::vector<std::string> args) const {
  args.push_back("--serial");
  args.push_back(pty.port());
  return args;
}

HostResult DeviceRun::host(std::vector<std::string> args, bool with_serial) {
  return run_host(with_serial ? args_with_serial(std::move(args)) : args, dir.path(), std::chrono::seconds(120),
                  wrapper);
}

void DeviceRun::open_to_other_users() const {
  const auto all = fs::perms::all;
  fs::permissions(dir.path(), all);
  fs::permissions(dir / "binfile", all);
  fs::permissions(dir / "binfile/morvik.bin", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  // Opening the port by its path also needs access to the folder that holds it.
  fs::permissions(fs::path(pty.port()).parent_path(), all);
  fs::permissions(pty.slave_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
}

void DeviceRun::write(const std::string& name, const Bytes& data) const {
  write_file(dir / name, std::string(data.begin(), data.end()));
}

Bytes DeviceRun::read(const std::string& name) const {
  const std::string s = read_file(dir / name);
  return Bytes(s.begin(), s.end());
}

std::vector<std::map<std::string, std::string>> csv_file_rows(const fs::path& csv) {
  std::vector<std::map<std::string, std::string>> rows;
  std::ifstream in(csv);
  std::string line;
  if (!std::getline(in, line)) return rows;
  // Left in place, the three bytes of the mark would become part of the first column's name, and a
  // lookup by that name would find nothing.
  if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
  const auto names = split_csv_line(line);
  while (std::getline(in, line)) {
    if (line.empty() || line == "\r") continue;
    const auto cells = split_csv_line(line);
    std::map<std::string, std::string> row;
    // A short row is filled up with empty cells and surplus cells are ignored, so each row has
    // every column: with names a, b, c, the line "1,2" gives c = "".
    for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = i < cells.size() ? cells[i] : "";
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::map<std::string, std::string>> DeviceRun::csv_rows(const std::string& report) const {
  return csv_file_rows(dir / "logs" / "csv_report" / (report + ".csv"));
}

std::vector<fs::path> DeviceRun::session_folders() const {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code, a missing folder yields no entries instead of an exception.
  for (const auto& e : fs::directory_iterator(dir / "logs" / "tool", ec)) {
    if (e.is_directory()) out.push_back(e.path());
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> DeviceRun::files_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string DeviceRun::main_log() const {
  const auto sessions = session_folders();
  // With no session or several there is no single main log to choose, and the result is empty.
  if (sessions.size() != 1) return "";
  const fs::path zst = sessions[0] / "tool_detail.log.zst";
  // The compressed log is preferred; the plain one is read only when there is no .zst file.
  if (fs::exists(zst)) return zstd_decompress(zst);
  return read_file(sessions[0] / "tool_detail.log");
}

std::size_t DeviceRun::commands_received(std::uint16_t opcode) const {
  std::size_t n = 0;
  for (const Bytes& c : chip->received_commands()) {
    // The opcode is read from bytes 1 and 2, after the leading byte, so anything shorter than 3
    // bytes is skipped before the read.
    if (c.size() >= 3 && sim::wire::le16(c.data() + 1) == opcode) ++n;
  }
  return n;
}

bool DeviceRun::any_traffic() const { return chip->bytes_received() > 0; }

}  // namespace morvik::testing
