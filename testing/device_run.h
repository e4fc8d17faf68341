// Fixtures of the end-to-end tests of the device subcommands: a simulated chip in this process
// on a pseudo-terminal, a working folder with a loader image, the built morvikhost run against
// the chip, and readers for what a run leaves behind (CSV reports, session folders, logs).
//
//   DeviceRun run;                                   // boot ROM chip, unpaced
//   Bytes image = random_bytes(40000, 1);
//   run.write("image.bin", image);
//   HostResult r = run.host({"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000"});
//   EXPECT_EQ(r.code, 0) << r.text();
//   EXPECT_EQ(run.chip->read_memory(0x200000, image.size()), image);
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/bytes_utils.h"
#include "testing/host_process.h"
#include "testing/pty_pair.h"
#include "testing/sim_chip/sim_chip.h"
#include "testing/temp_dir.h"

namespace morvik::testing {

// Deterministic bytes that hold no long runs of 0xFF.
Bytes random_bytes(std::size_t n, unsigned seed);

// Rows of a CSV report as column -> cell (a leading byte-order mark and quoting undone); empty
// when the file is missing.
std::vector<std::map<std::string, std::string>> csv_file_rows(const std::filesystem::path& csv);

// A chip for the loader-only runs: resident loader that sends its boot event when the port is
// opened (there is no reset support to start it), unpaced.
sim::ChipConfig resident_loader_config();
// A chip in its boot ROM, unpaced.
sim::ChipConfig boot_rom_config();

class DeviceRun {
 public:
  explicit DeviceRun(sim::ChipConfig config = boot_rom_config());

  // Runs morvikhost with `args` plus "--serial <the chip's port>" (unless `with_serial` is false)
  // in the working folder, through `wrapper` when one is set.
  HostResult host(std::vector<std::string> args, bool with_serial = true);
  // Lets another user run the host here: the working folder and the chip's port become open to
  // everyone.
  void open_to_other_users() const;
  std::vector<std::string> args_with_serial(std::vector<std::string> args) const;

  void write(const std::string& name, const Bytes& data) const;
  Bytes read(const std::string& name) const;
  std::filesystem::path path(const std::string& name) const { return dir / name; }

  // Rows of logs/csv_report/<report>.csv as column -> cell; empty when the file is missing.
  std::vector<std::map<std::string, std::string>> csv_rows(const std::string& report) const;
  // The folders directly under logs/tool.
  std::vector<std::filesystem::path> session_folders() const;
  // Every file below `folder`, as paths relative to it, sorted.
  static std::vector<std::string> files_below(const std::filesystem::path& folder);
  // The decompressed main log of the only session folder.
  std::string main_log() const;

  // Kinds of commands the chip received, by opcode.
  std::size_t commands_received(std::uint16_t opcode) const;
  // Anything at all reached the chip.
  bool any_traffic() const;

  TempDir dir;
  PtyPair pty;
  Wrapper wrapper;
  std::unique_ptr<sim::SimChip> chip;
  Bytes loader_image;
};

}  // namespace morvik::testing
