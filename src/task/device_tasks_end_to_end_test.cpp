// The device subcommands end to end: the built morvikhost against the simulated chip, the full
// exit code read from its DISPLAY_EXIT_CODE line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "archive/qvr_isp.pb.h"
#include "testing/device_run.h"
#include "testing/sim_chip/loader_host.h"
#include "testing/sim_chip/wire_codec.h"
#include "testing/text_search.h"
#include "testing/wait.h"

namespace morvik::task {
namespace {

namespace fs = std::filesystem;
namespace wire = testing::sim::wire;
using testing::DeviceRun;
using testing::HostResult;
using testing::random_bytes;
using testing::resident_loader_config;
using testing::sim::ChipConfig;
using testing::sim::ChipFaults;

// Where the two storages start in the chip's address space. The archive tests rely on this too:
// they count an apply target of 0x200000 or more as flash and a lower one as RRAM.
constexpr std::uint32_t FLASH = 0x200000;
constexpr std::uint32_t RRAM = 0x0;

using testing::contains;

// ---- prog_bin ----

TEST(ProgBinEndToEnd, RamModeUploadsTheLoaderProgramsAndVerifies) {
  // No --morvik-mode is passed in this test, so it also pins the default: the start banner checked
  // below must say ram.
  DeviceRun run;
  const Bytes image = random_bytes(40000, 1);
  run.write("image.bin", image);
  const HostResult r = run.host({"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000"});
  ASSERT_EQ(r.code, 0) << r.text();
  // code is the full number from the printed line, status is what the process returned. A POSIX
  // exit status keeps only 8 bits, so the large codes of the failure tests cannot be read from it,
  // and those tests only ask that it is not 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(run.chip->read_memory(FLASH, image.size()), image);
  const Bytes uploaded = run.chip->xmodem_image();  // the loader image, padded to whole blocks
  // The padding makes the upload at least as long as the image, so only the leading part is
  // compared. The size check has to stop the test when it fails, since std::equal would otherwise
  // read past the end of the shorter upload.
  ASSERT_GE(uploaded.size(), run.loader_image.size());
  EXPECT_TRUE(std::equal(run.loader_image.begin(), run.loader_image.end(), uploaded.begin()));
  // No --baudrate is given either, so one change command and a final rate of 1000000 show the
  // default being applied.
  EXPECT_EQ(run.commands_received(wire::OP_BAUDRATE), 1u);
  EXPECT_EQ(run.chip->baudrate(), 1000000);
  EXPECT_TRUE(contains(r.out, "=== TaskProgrammingBinFile Task Started (Mode: ram) ===")) << r.text();
  EXPECT_TRUE(contains(r.out, "=== Verifying image.bin SHA256 successfully ===")) << r.text();
  EXPECT_TRUE(contains(r.out, "=== TaskProgrammingBinFile Task Completed ===")) << r.text();

  const auto full = run.csv_rows("program_full_spend_time");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].at("morvik_file"), "image.bin");
  EXPECT_EQ(full[0].at("morvik_bin_size"), std::to_string(image.size()));  // the file's size, counted once
  EXPECT_EQ(full[0].at("xmodem_ram_file"), "binfile/morvik.bin");
  EXPECT_EQ(full[0].at("xmodem_ram_size"), std::to_string(run.loader_image.size()));
  // Every duration column holds whole milliseconds, written without a fraction.
  for (const char* column : {"xmodem_init_ms", "xmodem_upload_ms", "wait_morvik_boot_event_time_ms", "morvik_init_ms",
                             "full_programming_time_ms", "full_verification_time_ms"}) {
    // regex_match needs the whole cell to match, so "41.0" fails and so does an empty cell. All
    // six columns are filled here because RAM mode has an upload to time.
    EXPECT_TRUE(std::regex_match(full[0].at(column), std::regex("[0-9]+"))) << column << ": " << full[0].at(column);
  }
  EXPECT_EQ(run.csv_rows("program_one_bin").size(), 1u);
  EXPECT_EQ(run.csv_rows("xmodem_spend_time").size(), 1u);
}

TEST(ProgBinEndToEnd, RramModeErasesFirstAndUploadsNothing) {
  DeviceRun run(resident_loader_config());
  // A block of 0xFF in the middle: skipped on the erased range, still right afterwards.
  Bytes image = random_bytes(20000, 2);
  // Blanks 8192 bytes, from 4096 up to 12287, with random data on both sides, so that a skipped
  // block must not shift what follows it.
  std::fill(image.begin() + 4096, image.begin() + 12288, 0xFF);
  run.chip->write_memory(RRAM, Bytes(0x8000, 0x00));  // old content that the erase must clear
  run.write("image.bin", image);
  const HostResult r = run.host({"prog_bin", "--bin-path", "image.bin", "--target-address", "0x0", "--erase-size",
                                 "0x8000", "--morvik-mode", "rram"});
  ASSERT_EQ(r.code, 0) << r.text();
  EXPECT_EQ(run.chip->read_memory(RRAM, image.size()), image);
  // The erase covers more than the file: 32768 - 20000 = 12768 bytes behind the image must read
  // 0xFF although they held zeros before.
  EXPECT_EQ(run.chip->read_memory(RRAM + image.size(), 0x8000 - image.size()),
            Bytes(0x8000 - image.size(), 0xFF));
  EXPECT_TRUE(run.chip->xmodem_image().empty());
  const auto trace = testing::sim::command_trace(*run.chip);
  ASSERT_FALSE(trace.empty());
  // The trace prints the length in decimal, so the 0x8000 of the command line appears as 32768.
  EXPECT_NE(std::find(trace.begin(), trace.end(), "clean 00000000+32768"), trace.end());
  const auto full = run.csv_rows("program_full_spend_time");
  ASSERT_EQ(full.size(), 1u);
  // Nothing was uploaded, so both upload times stay empty. The loader's size is there all the
  // same, because new_program_full_report reads it from the file whatever the mode is.
  EXPECT_EQ(full[0].at("xmodem_init_ms"), "");
  EXPECT_EQ(full[0].at("xmodem_upload_ms"), "");
  EXPECT_EQ(full[0].at("xmodem_ram_size"), std::to_string(run.loader_image.size()));
}

TEST(ProgBinEndToEnd, RefusalsBeforeAnyStorageChange) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    long long code;
    // Whether the chip may have received anything by the time the run is refused. The erase size
    // is found too small only after the bring-up, with 0x1000 = 4096 bytes against a file of 5000;
    // the other two rows end before the port is used.
    bool device_traffic;
  };
  const std::vector<Case> cases = {
      {"erase size smaller than the file", {"--erase-size", "0x1000"}, 108004, true},
      {"missing input file", {"--bin-path", "nothing.bin"}, 1000000, false},
      {"unknown reset support", {"--reset-support", "usb"}, 1000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRun run(resident_loader_config());
    run.write("image.bin", random_bytes(5000, 3));
    std::vector<std::string> args = {"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000",
                                     "--morvik-mode", "rram", "--max-full-process-retry-times", "0"};
    // Appended after the common arguments, so a row can give an option a second time: the later
    // --bin-path is the one the run takes. Retries are off in the common part, so one refusal is
    // one attempt.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostResult r = run.host(args);
    EXPECT_EQ(r.code, c.code) << r.text();
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(run.any_traffic(), c.device_traffic);
    // Holds for the row with device traffic as well: the run may talk to the loader, but neither
    // an erase nor a write may have been sent.
    EXPECT_EQ(run.commands_received(wire::OP_BLOCK_CLEAN), 0u);
    EXPECT_EQ(run.commands_received(wire::OP_APPLY), 0u);
    EXPECT_TRUE(run.csv_rows("program_full_spend_time").empty());
  }
}

// An empty loader image is refused before the port is opened: no reset into the boot ROM, no
// upload of nothing, no boot-event time-outs. A value error: the run is not retried.
TEST(ProgBinEndToEnd, EmptyLoaderImageEndsTheRunBeforeThePortIsOpened) {
  DeviceRun run;
  run.write("binfile/morvik.bin", {});
  run.write("image.bin", random_bytes(3000, 13));
  const HostResult r = run.host({"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000"});
  EXPECT_EQ(r.code, 1000000) << r.text();
  EXPECT_TRUE(contains(r.out + r.err, "RAM image 'binfile/morvik.bin' is empty")) << r.text();
  EXPECT_FALSE(run.any_traffic());
  EXPECT_FALSE(contains(r.out, "Opening xmodem serial port")) << r.text();
  const auto sessions = run.session_folders();
  ASSERT_EQ(sessions.size(), 1u);
  // Retries are not turned off in this run, so the absence of a retry_2 log beside the main log is
  // what shows that it ended after one attempt.
  EXPECT_EQ(DeviceRun::files_below(sessions[0]), (std::vector<std::string>{"tool_detail.log.zst"}));
}

// A report that is a FIFO nobody reads fails the run once the work is done, instead of holding
// it for ever.
TEST(ProgBinEndToEnd, ReportThatIsAFifoWithoutAReaderFailsTheRunAfterProgramming) {
  DeviceRun run(resident_loader_config());
  const Bytes image = random_bytes(5000, 14);
  run.write("image.bin", image);
  fs::create_directories(run.path("logs/csv_report"));
  const fs::path fifo = run.path("logs/csv_report/program_one_bin.csv");
  // Made before the run, under the name the report would have. Opening a FIFO for writing normally
  // waits for a reader; a non-blocking open fails at once with ENXIO, which is the error 6 in the
  // expected message.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const HostResult r = run.host({"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000",
                                 "--morvik-mode", "rram"});
  EXPECT_EQ(r.code, 1000000) << r.text();
  EXPECT_TRUE(contains(r.out + r.err,
                       "[Errno 6] No such device or address: 'logs/csv_report/program_one_bin.csv'"))
      << r.text();
  EXPECT_EQ(run.chip->read_memory(FLASH, image.size()), image);
  EXPECT_TRUE(contains(r.out, "=== Verifying image.bin SHA256 successfully ===")) << r.text();
  EXPECT_EQ(run.commands_received(wire::OP_SHA256), 1u);  // one attempt
  // The report path must still be the FIFO, not a regular file put in its place. The row of the
  // whole run is missing below because the failure came before it was appended.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(run.csv_rows("program_full_spend_time").empty());
}

// ---- prog_qvr ----

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The image and region every load command carries.
template <class Common>
void set_common_load(Common* common, const Bytes& image, std::uint32_t start, std::uint32_t size) {
  // Protobuf keeps a bytes field in a std::string, which holds zero bytes as well, so the image
  // goes through as_text unchanged.
  common->mutable_commonload()->set_image(as_text(image));
  common->set_region_start(start);
  common->set_region_size(size);
}

// Adds one load command. The size is that of the region and is independent of the image's length,
// which lets a test make the region smaller than the image. info ends up as the image's name in
// the report.
void add_load(::Archive& a, bool rram, const Bytes& image, std::uint32_t start, std::uint32_t size,
              const std::string& info) {
  auto* cmd = a.add_script();
  // The RRAM and flash messages are different types whose setters have the same names, so a
  // generic lambda fills either. The second argument is the message nested inside the first.
  auto fill = [&](auto* load, auto* common) {
    set_common_load(common, image, start, size);
    load->set_address(start);
    load->set_extrainfo(info);
  };
  if (rram) {
    fill(cmd->mutable_loadrram(), cmd->mutable_loadrram()->mutable_commonloadrram());
  } else {
    fill(cmd->mutable_loadflash(), cmd->mutable_loadflash()->mutable_commonloadflash());
  }
}

// This load has no address of its own to set, unlike the one in add_load; the start of the region
// alone places the image.
void add_flash_nvds(::Archive& a, const Bytes& image, std::uint32_t start, std::uint32_t size) {
  auto* load = a.add_script()->mutable_loadflashnvds();
  set_common_load(load->mutable_commonloadflash(), image, start, size);
  load->set_extrainfo("nvds");
}

// The two erase messages name their start differently: region_start for RRAM, address for flash.
void add_erase(::Archive& a, bool rram, std::uint32_t start, std::uint32_t size) {
  auto* cmd = a.add_script();
  if (rram) {
    cmd->mutable_eraserram()->mutable_commoneraserram()->set_region_start(start);
    cmd->mutable_eraserram()->mutable_commoneraserram()->set_region_size(size);
  } else {
    cmd->mutable_eraseflash()->mutable_commoneraseflash()->set_address(start);
    cmd->mutable_eraseflash()->mutable_commoneraseflash()->set_region_size(size);
  }
}

// Writes the archive in protobuf's binary form into the run's folder. The helper returns void
// because ASSERT_TRUE leaves the function with a plain return.
void save(const DeviceRun& run, const ::Archive& a, const std::string& name) {
  std::string data;
  ASSERT_TRUE(a.SerializeToString(&data));
  run.write(name, Bytes(data.begin(), data.end()));
}

// The storage erases (block cleans outside the RAM buffer) and the storage targets of the
// applies, in the order the chip received them.
struct StorageTrace {
  std::vector<std::string> erases;
  std::vector<std::uint32_t> apply_targets;
};
// Reads the raw commands: the opcode is taken at offset 1 and the parameters start at offset 4. A
// clean of 12 bytes thus carries two 32-bit values, address and size; an apply of 16 bytes carries
// three, of which the second is the storage target. Commands of another length are passed over.
StorageTrace storage_trace(const testing::sim::SimChip& chip) {
  StorageTrace t;
  const auto ram = chip.config().ram_buffer;
  for (const Bytes& c : chip.received_commands()) {
    const std::uint8_t* p = c.data() + 4;
    const auto op = wire::le16(c.data() + 1);
    if (op == wire::OP_BLOCK_CLEAN && c.size() == 12) {
      const auto address = wire::le32(p);
      // The RAM buffer is the half-open range from start to end, and cleans inside it are left
      // out. A clean of 0x1000 bytes at 0x300000 is noted as "00300000+1000", both parts in
      // hexadecimal.
      if (address < ram.start || address >= ram.end()) t.erases.push_back(fmt::format("{:08X}+{:X}", address, wire::le32(p + 4)));
    } else if (op == wire::OP_APPLY && c.size() == 16) {
      t.apply_targets.push_back(wire::le32(p + 4));
    }
  }
  return t;
}

TEST(ProgQvrEndToEnd, ErasesThenProgramsRramBeforeFlash) {
  for (const bool external_flash : {false, true}) {
    SCOPED_TRACE(external_flash ? "family qvr34" : "plain family");
    DeviceRun run;  // RAM mode: XMODEM upload first
    // With the family set, the archive counts flash from 0: the app is stored as 0x200000 -
    // 0x200000 = 0 and must still land at 0x200000 on the chip. RRAM addresses are not shifted,
    // and everything checked on the chip below is the same for both rounds.
    const std::uint32_t shift = external_flash ? 0x200000 : 0;  // flash addresses in the archive are relative then
    const Bytes rram_image = random_bytes(6000, 20);
    const Bytes app = random_bytes(30000, 21);
    const Bytes nvds = random_bytes(1000, 22);
    ::Archive a;
    if (external_flash) a.mutable_meta()->mutable_platform()->set_family("qvr34");
    // The commands are mixed on purpose, flash before RRAM and erases between loads, so that the
    // order seen on the chip can only come from the host's sorting and not from the archive.
    add_erase(a, /*rram=*/true, 0x10000, 0x2000);
    add_load(a, /*rram=*/false, app, 0x200000 - shift, 0x10000, "app");
    add_erase(a, /*rram=*/false, 0x300000 - shift, 0x1000);
    add_load(a, /*rram=*/true, rram_image, 0x0, 0x2000, "boot");
    add_flash_nvds(a, nvds, 0x280000 - shift, 0x1000);
    save(run, a, "image.qvr");
    // Both regions start as zeros, so that reading 0xFF afterwards proves the erase took place.
    run.chip->write_memory(0x10000, Bytes(0x2000, 0x00));
    run.chip->write_memory(0x300000, Bytes(0x1000, 0x00));

    const HostResult r = run.host({"prog_qvr", "--qvr-path", "image.qvr"});
    ASSERT_EQ(r.code, 0) << r.text();
    EXPECT_EQ(run.chip->read_memory(0x0, rram_image.size()), rram_image);
    EXPECT_EQ(run.chip->read_memory(0x200000, app.size()), app);
    EXPECT_EQ(run.chip->read_memory(0x280000, nvds.size()), nvds);
    EXPECT_EQ(run.chip->read_memory(0x10000, 0x2000), Bytes(0x2000, 0xFF));
    EXPECT_EQ(run.chip->read_memory(0x300000, 0x1000), Bytes(0x1000, 0xFF));

    const StorageTrace t = storage_trace(*run.chip);
    // The two explicit erases come first, RRAM before flash although other commands lie between
    // them. Then follow the regions of the two flash loads, app and nvds. The region of the RRAM
    // load at 0x0 does not appear: it is programmed without a clean.
    EXPECT_EQ(t.erases, (std::vector<std::string>{"00010000+2000", "00300000+1000", "00200000+10000", "00280000+1000"}));
    ASSERT_FALSE(t.apply_targets.empty());
    // Every RRAM apply comes before the first flash apply.
    const auto first_flash = std::find_if(t.apply_targets.begin(), t.apply_targets.end(),
                                          [](std::uint32_t x) { return x >= 0x200000; });
    EXPECT_TRUE(std::all_of(first_flash, t.apply_targets.end(), [](std::uint32_t x) { return x >= 0x200000; }));
    // Without at least one RRAM apply in front, the ordering check above would pass with nothing
    // to compare.
    EXPECT_NE(first_flash, t.apply_targets.begin());

    const auto full = run.csv_rows("program_full_spend_time");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].at("morvik_file"), "image.qvr");
    // One row for the whole archive, with the three images summed: 6000 + 30000 + 1000 = 37000
    // bytes.
    EXPECT_EQ(full[0].at("morvik_bin_size"), std::to_string(rram_image.size() + app.size() + nvds.size()));
    const auto one = run.csv_rows("program_one_bin");
    ASSERT_EQ(one.size(), 3u);
    // The rows follow the order of programming, not that of the archive, where app comes before
    // boot.
    EXPECT_EQ(one[0].at("file"), "boot");
    EXPECT_EQ(one[1].at("file"), "app");
    EXPECT_EQ(one[2].at("file"), "nvds");
    // The nvds image counts as a flash block, which makes two of them. The erase lines count only
    // the explicit erase commands, not the regions that are cleaned for the flash loads.
    for (const char* line : {"Would erase 1 flash regions from QVR file", "Would erase 1 rram regions from QVR file",
                             "Would program 1 rram blocks from QVR file", "Would program 2 flash blocks from QVR file",
                             "=== TaskProgramminQvrFile Task Completed ==="}) {
      EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.text();
    }
  }
}

TEST(ProgQvrEndToEnd, FlashBeyondASmallPartitionIsWrittenEvenWhereTheImageIsBlank) {
  DeviceRun run(resident_loader_config());
  // Taking the size from the chip's RAM buffer puts the edge of the partition exactly between two
  // buffer fills. Blank data may be skipped only where the storage was erased, so the second fill,
  // all 0xFF but outside the partition, has to be sent.
  const std::uint32_t fill = run.chip->config().ram_buffer.size;
  Bytes image = random_bytes(fill, 23);
  image.resize(2 * fill, 0xFF);  // the second buffer fill is blank
  ::Archive a;
  add_load(a, /*rram=*/false, image, 0x200000, fill, "small");  // the partition covers the first fill only
  save(run, a, "image.qvr");
  run.chip->write_memory(0x200000 + fill, Bytes(fill, 0x00));  // never erased: must be overwritten
  const HostResult r = run.host({"prog_qvr", "--qvr-path", "image.qvr", "--morvik-mode", "rram"});
  ASSERT_EQ(r.code, 0) << r.text();
  EXPECT_EQ(run.chip->read_memory(0x200000, image.size()), image);
}

TEST(ProgQvrEndToEnd, NothingToLoadTouchesNoDevice) {
  struct Case {
    const char* name;
    std::function<void(DeviceRun&)> prepare;
    // Erase commands on their own, or a file of zero bytes, which protobuf reads as a message
    // without fields, end with code 0. A file that is missing or cannot be parsed is an error: the
    // three 0xFF bytes announce a longer tag that never ends.
    long long code;
    // Null for the rows where only the code is checked and no message is looked for.
    const char* line;
  };
  const std::vector<Case> cases = {
      {"erase commands only",
       [](DeviceRun& run) {
         ::Archive a;
         add_erase(a, true, 0x0, 0x1000);
         add_erase(a, false, 0x200000, 0x1000);
         save(run, a, "image.qvr");
       },
       0, "No commands found in QVR file"},
      {"empty file", [](DeviceRun& run) { run.write("image.qvr", {}); }, 0, "No commands found in QVR file"},
      {"missing archive", [](DeviceRun&) {}, 1000000, nullptr},
      {"not an archive", [](DeviceRun& run) { run.write("image.qvr", Bytes{0xFF, 0xFF, 0xFF}); }, 1000000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRun run(resident_loader_config());
    c.prepare(run);
    const HostResult r = run.host({"prog_qvr", "--qvr-path", "image.qvr", "--morvik-mode", "rram",
                                   "--max-full-process-retry-times", "0"});
    EXPECT_EQ(r.code, c.code) << r.text();
    // The archive with only erase commands is covered too: it does not erase anything, since
    // without a load the run ends before the device is used.
    EXPECT_FALSE(run.any_traffic());
    EXPECT_TRUE(run.csv_rows("program_full_spend_time").empty());
    if (c.line) {
      EXPECT_TRUE(contains(r.out + r.err, c.line)) << r.text();
    }
  }
}

// ---- dump_bin ----

struct DumpCase {
  const char* name;
  bool merge;
  std::int64_t offset;
  std::optional<Bytes> old_file;
  // Builds the whole expected file from the 5000 dumped bytes, so lengths, gaps and bytes left
  // over from the old file are compared as well.
  std::function<Bytes(const Bytes& dump)> expected;
};

TEST(DumpBinEndToEnd, WritesNewOrMergedFiles) {
  // Longer than the dump, so leftovers behind it would show: a new file must shrink to 5000 bytes,
  // a merged one must keep its last 4000.
  const Bytes old_long = random_bytes(9000, 4);
  const Bytes old_short = random_bytes(10, 5);
  const std::vector<DumpCase> cases = {
      {"new file over a longer old one", false, 0, old_long, [](const Bytes& d) { return d; }},
      {"new file at an offset", false, 16,
       std::nullopt,
       [](const Bytes& d) {
         // The gap before the offset is filled with zeros, giving 16 + 5000 = 5016 bytes.
         Bytes e(16, 0);
         e.insert(e.end(), d.begin(), d.end());
         return e;
       }},
      {"merge past the old end", true, 32, old_short,
       [&](const Bytes& d) {
         Bytes e = old_short;
         // The old file has 10 bytes and the dump starts at 32, so the 22 bytes between them
         // become zeros and the result has 32 + 5000 = 5032 bytes.
         e.resize(32, 0);
         e.insert(e.end(), d.begin(), d.end());
         return e;
       }},
      {"merge over the start", true, 0, old_long,
       [&](const Bytes& d) {
         Bytes e = old_long;
         std::copy(d.begin(), d.end(), e.begin());
         return e;
       }},
      {"merge without an old file", true, 0, std::nullopt, [](const Bytes& d) { return d; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRun run(resident_loader_config());
    const Bytes content = random_bytes(5000, 6);
    // The content lies 0x100 above the start of flash, matching --address 0x200100, so a dump that
    // ignored the low part of the address would not match.
    run.chip->write_memory(FLASH + 0x100, content);
    if (c.old_file) run.write("out.bin", *c.old_file);
    std::vector<std::string> args = {"dump_bin", "--output", "out.bin", "--address", "0x200100",
                                     "--size", "5000", "--morvik-mode", "rram",
                                     "--output-offset", std::to_string(c.offset)};
    if (c.merge) args.push_back("--merge-exist-file");
    const HostResult r = run.host(args);
    ASSERT_EQ(r.code, 0) << r.text();
    EXPECT_EQ(run.read("out.bin"), c.expected(content));
    EXPECT_EQ(run.commands_received(wire::OP_SHA256), 1u);
    // No temporary file left beside the output.
    EXPECT_EQ(testing::file_names(run.dir.path()), (std::vector<std::string>{"binfile", "logs", "out.bin"}));
    EXPECT_TRUE(contains(r.out, "=== TaskDumpBinFile Task Completed ===")) << r.text();
  }
}

TEST(DumpBinEndToEnd, FailuresLeaveTheOldOutputIntact) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ChipFaults faults;
    long long code;
    // The two corrupted transfers are noticed only after data has come from the chip. The bad
    // offset and the missing folder are refused before any traffic.
    bool device_traffic;
  };
  const std::vector<Case> cases = {
      {"dump XOR mismatch", {}, testing::sim::faults_with([](ChipFaults& f) { f.dump_bad_xor_event = 1; }), 107007,
       true},
      {"SHA-256 mismatch", {}, testing::sim::faults_with([](ChipFaults& f) { f.wrong_sha = true; }), 108001, true},
      {"negative offset", {"--output-offset", "-1"}, {}, 1000000, false},
      {"missing output folder", {"--output", "no/such/folder/out.bin"}, {}, 1000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChipConfig config = resident_loader_config();
    config.faults = c.faults;
    DeviceRun run(config);
    const Bytes old = random_bytes(700, 7);
    run.write("out.bin", old);
    std::vector<std::string> args = {"dump_bin", "--output", "out.bin", "--address", "0x200000", "--size", "3000",
                                     "--morvik-mode", "rram", "--max-full-process-retry-times", "0"};
    // A second --output or --output-offset takes effect over the common arguments. In the missing
    // folder row out.bin is therefore not the target at all and must simply stay as it was.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostResult r = run.host(args);
    EXPECT_EQ(r.code, c.code) << r.text();
    EXPECT_EQ(run.any_traffic(), c.device_traffic);
    EXPECT_EQ(run.read("out.bin"), old);
    // No half-written dump under any name.
    EXPECT_EQ(testing::file_names(run.dir.path()), (std::vector<std::string>{"binfile", "logs", "out.bin"}));
  }
}

// ---- diagnostics ----

TEST(DiagnoEndToEnd, ThroughputTestLogsTimeAndRate) {
  DeviceRun run(resident_loader_config());
  const HostResult r = run.host({"diagno_tput", "--data-len", "10000", "--count-group-packets", "4",
                                 "--morvik-mode", "rram"});
  ASSERT_EQ(r.code, 0) << r.text();
  EXPECT_EQ(run.commands_received(wire::OP_THROUGHPUT), 40u);  // 39 full packets of 254 and one of 94
  // Time and rate differ from run to run, so only their form is checked, with three decimals each.
  // The parentheses of the message are escaped, as they would otherwise group.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(Diagno throughput time: [0-9]+\.[0-9]{3} ms \([0-9]+\.[0-9]{3} kB/s\))")))
      << r.text();
  EXPECT_TRUE(contains(r.out, "=== TaskDiagnoTput Task Completed ===")) << r.text();
}

TEST(DiagnoEndToEnd, ThroughputRefusesAGroupBelowOneBeforeTheBringUp) {
  DeviceRun run(resident_loader_config());
  const HostResult r = run.host({"diagno_tput", "--data-len", "1000", "--count-group-packets", "0",
                                 "--morvik-mode", "rram"});
  EXPECT_EQ(r.code, 1000000) << r.text();
  // A group of 0 packets is an argument error, found before the chip is reset or the loader is
  // spoken to.
  EXPECT_FALSE(run.any_traffic());
}

TEST(DiagnoEndToEnd, LatencyTestsLogTheirAverages) {
  DeviceRun run(resident_loader_config());
  // The address 0 turns the RRAM series off, so the six latency commands counted below belong to
  // the flash series, and no RRAM heading may be printed.
  const HostResult r = run.host({"diagno_latency", "--morvik-mode", "rram", "--rram-address", "0",
                                 "--flash-address", "0x210000"});
  ASSERT_EQ(r.code, 0) << r.text();
  EXPECT_EQ(run.commands_received(wire::OP_LATENCY), 6u);
  // The latency test stays at the initial rate, so no change command is expected, unlike in the
  // programming runs.
  EXPECT_EQ(run.commands_received(wire::OP_BAUDRATE), 0u);
  for (const char* header : {"Diagno latency AVG (FLASH, 0X1000):", "Diagno latency AVG (FLASH, 0X2000):",
                             "Diagno latency AVG (FLASH, 0X4000):"}) {
    EXPECT_TRUE(contains(r.out, header)) << header << "\n" << r.text();
  }
  EXPECT_FALSE(contains(r.out, "RRAM,")) << r.text();
  // The rate in parentheses is optional in this pattern; a line with the time alone is accepted
  // too.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(  write_time_storage: [0-9]+\.[0-9] ms(\([0-9]+\.[0-9]{3} kB/s\))?\n)")))
      << r.text();
  // The single results are looked for in the main log, while the averages above are looked for in
  // the printed output.
  EXPECT_TRUE(contains(run.main_log(), "Diagno latency result (AA, 0X4000):"));
}

// ---- faults: every row ends in its own code, never in 0 ----

TEST(DeviceFaultMatrix, EachFaultEndsInItsCode) {
  struct Case {
    const char* name;
    bool boot_rom;  // RAM mode against the boot ROM, else RRAM mode against a resident loader
    std::function<void(ChipConfig&)> setup;
    std::vector<std::string> extra;
    long long code;
  };
  // The same fault can end in different codes: with wrong_xor set, --check-ram-xor ends in 107004
  // and --check-rram-xor in 107005. The extra arguments switch on the check that is to notice the
  // fault; the wrong SHA-256 needs none, since that check is on by default.
  const std::vector<Case> cases = {
      {"silent boot ROM", true, [](ChipConfig& c) { c.faults.silent_after_bytes = 0; }, {}, 109004},
      {"NAK storm", true, [](ChipConfig& c) { c.faults.xmodem_nak_storm = 1000000; }, {}, 109002},
      {"no boot event", true, [](ChipConfig& c) { c.faults.no_boot_event = true; }, {}, 103003},
      {"refused baud rate", false, [](ChipConfig& c) { c.max_baudrate = 500000; }, {}, 101012},
      {"wrong RAM XOR", false, [](ChipConfig& c) { c.faults.wrong_xor = true; }, {"--check-ram-xor"}, 107004},
      {"wrong storage XOR", false, [](ChipConfig& c) { c.faults.wrong_xor = true; }, {"--check-rram-xor"}, 107005},
      {"wrong SHA-256", false, [](ChipConfig& c) { c.faults.wrong_sha = true; }, {}, 108003},
      {"wrong sequence number", false, [](ChipConfig& c) { c.faults.wrong_seq_no = true; }, {}, 107003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChipConfig config = c.boot_rom ? testing::boot_rom_config() : resident_loader_config();
    // The fault goes into the configuration before the run is built from it, so the chip has it
    // from the first byte.
    c.setup(config);
    DeviceRun run(config);
    run.write("image.bin", random_bytes(9000, 8));
    std::vector<std::string> args = {"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000",
                                     "--max-full-process-retry-times", "0", "--morvik-mode",
                                     c.boot_rom ? "ram" : "rram"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const HostResult r = run.host(args);
    EXPECT_EQ(r.code, c.code) << r.text();
    EXPECT_NE(r.status, 0);
    // The completion banner is logged only when the body returned, so it may not appear in a run
    // that failed.
    EXPECT_FALSE(contains(r.out, "Task Completed")) << r.text();
    EXPECT_FALSE(contains(r.out, "SHA256 successfully")) << r.text();  // never reported as verified
    EXPECT_TRUE(run.csv_rows("program_full_spend_time").empty());
    // A failed run leaves a folder named after its code, which is also how the retry tests find
    // the copied logs.
    EXPECT_TRUE(fs::exists(run.path("logs/tool_fail/" + std::to_string(c.code))));
  }
}

TEST(DeviceFaultMatrix, MissingPort) {
  DeviceRun run(resident_loader_config());
  run.write("image.bin", random_bytes(100, 9));
  // The run's own port is left out through with_serial, so the path that does not exist is the
  // only --serial on the command line.
  const HostResult r = run.host({"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000",
                                 "--serial", run.dir.path().string() + "/no_such_port",
                                 "--max-full-process-retry-times", "0"},
                                /*with_serial=*/false);
  EXPECT_EQ(r.code, 102001) << r.text();
}

// ---- retries, sessions, Ctrl+C ----

TEST(DeviceRetries, TwoAttemptsWithRetryLogAndFailCopy) {
  for (const bool repath : {false, true}) {
    SCOPED_TRACE(repath ? "with --return-retry-error-code" : "plain code");
    ChipConfig config = resident_loader_config();
    // The fault stays on, so the second attempt fails just like the first and the run ends after
    // using up its default number of retries, which is one.
    config.faults.wrong_sha = true;
    DeviceRun run(config);
    run.write("image.bin", random_bytes(3000, 10));
    // The loader keeps the initial rate, so that the second attempt finds it there as the first did.
    std::vector<std::string> args = {"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000",
                                     "--morvik-mode", "rram", "--baudrate", "115200"};
    if (repath) args.push_back("--return-retry-error-code");
    const HostResult r = run.host(args);
    // With the option the code of a retried run is raised by 2000000: 108003 becomes 2108003. The
    // folder of the fail copy is named after the raised code as well.
    const long long code = repath ? 2108003 : 108003;
    EXPECT_EQ(r.code, code) << r.text();
    EXPECT_EQ(run.commands_received(wire::OP_SHA256), 2u);  // two attempts
    const auto sessions = run.session_folders();
    // Both attempts share one session folder; the second adds its own log file beside the main
    // one.
    ASSERT_EQ(sessions.size(), 1u);
    const auto files = DeviceRun::files_below(sessions[0]);
    EXPECT_EQ(files, (std::vector<std::string>{"retry_2.log.zst", "tool_detail.log.zst"}));
    // The fail copy keeps the name of the session folder and must hold the same set of files.
    EXPECT_EQ(DeviceRun::files_below(run.path("logs/tool_fail/" + std::to_string(code)) /
                                     sessions[0].filename()),
              files);
    if (repath) {
      EXPECT_TRUE(contains(run.main_log() + r.out, "Repath error code: 2108003"));
    }
  }
}

TEST(DeviceRetries, PseudoTerminalPathGivesOneSessionFolder) {
  DeviceRun run(resident_loader_config());
  run.write("image.bin", random_bytes(3000, 11));
  // The port is given as the path of the pseudo-terminal, and with_serial is false so that it is
  // not given twice. The slashes in such a path must not split the session into nested folders.
  const HostResult r = run.host({"prog_bin", "--bin-path", "image.bin", "--target-address", "0x200000",
                                 "--morvik-mode", "rram", "--serial", run.pty.slave_path()},
                                /*with_serial=*/false);
  ASSERT_EQ(r.code, 0) << r.text();
  const auto sessions = run.session_folders();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(DeviceRun::files_below(sessions[0]), (std::vector<std::string>{"tool_detail.log.zst"}));
}

TEST(DeviceRetries, CtrlCMidProgrammingEndsWith1000001AndClosedLogs) {
  DeviceRun run(resident_loader_config());
  // One MiB takes many write commands, so the transfer is still going on when the twentieth has
  // been counted.
  run.write("image.bin", random_bytes(1 << 20, 12));
  testing::HostProcess host(run.args_with_serial({"prog_bin", "--bin-path", "image.bin", "--target-address",
                                                  "0x200000", "--morvik-mode", "rram"}),
                            run.dir.path());
  // Waits for data to arrive instead of sleeping for a fixed time, so the interrupt falls into the
  // programming phase on a slow machine too. The 60 seconds only limit a run that never gets
  // there.
  ASSERT_TRUE(testing::wait_until([&] { return run.commands_received(wire::OP_WRITE_DATA) >= 20; },
                                  std::chrono::seconds(60)))
      << host.output_so_far();
  // From here on the chip answers nothing, so the run cannot finish before the interrupt lands.
  run.chip->set_faults(testing::sim::faults_with([](ChipFaults& f) { f.silent_after_bytes = 0; }));
  host.interrupt();
  const HostResult r = host.wait();
  // An interrupt has its own code, one above the 1000000 that the argument and file errors end
  // with.
  EXPECT_EQ(r.code, 1000001) << r.text();
  EXPECT_NE(r.status, 0);
  // No process of the host's group may be left running once the host itself has ended.
  EXPECT_TRUE(host.group_empty());
  EXPECT_TRUE(contains(r.out + r.err, "Interrupted by user (Ctrl+C)")) << r.text();
  const auto sessions = run.session_folders();
  ASSERT_EQ(sessions.size(), 1u);
  // Retries are not turned off here, so a missing retry_2 log shows that an interrupted run is not
  // started again.
  EXPECT_EQ(DeviceRun::files_below(sessions[0]), (std::vector<std::string>{"tool_detail.log.zst"}));
  EXPECT_TRUE(contains(run.main_log(), "TaskProgrammingBinFile Task Started"));
  EXPECT_TRUE(fs::exists(run.path("logs/tool_fail/1000001") / sessions[0].filename()));
  EXPECT_TRUE(run.csv_rows("program_full_spend_time").empty());
}

}  // namespace
}  // namespace morvik::task
