// Showing and exporting a large archive: a 64 MiB archive of many loads of every payload kind
// (32 KiB images) is read, described and exported to a temporary folder, as the show and export
// subcommands do it.
//
//   scripts/bench archive [archive size in MiB, default 64]
//
// The archive file is written one command at a time, so making it costs no memory worth
// counting. The last line is "archive <seconds> <peak RSS / archive size>": the time from
// opening the file to the last exported byte, and the process's peak resident memory divided by
// the file's size.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/qvr_file_parser.h"
#include "testing/temp_dir.h"

using morvik::archive::Archive;
using morvik::archive::QvrFileParser;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t IMAGE_SIZE = 32 * 1024;

long peak_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;  // kilobytes on Linux
}

// Serialized Archives concatenate into one Archive with the scripts joined, so each command is
// written as a one-command Archive of its own.
void write_archive(const fs::path& path, std::size_t target_size) {
  std::ofstream out(path, std::ios::binary);
  Archive head;
  head.mutable_meta()->set_signature("bench");
  head.mutable_meta()->mutable_platform()->set_family("qvr34");
  out << head.SerializeAsString();
  std::string image(IMAGE_SIZE, '\0');
  for (std::size_t i = 0, written = 0; written < target_size; ++i) {
    for (std::size_t k = 0; k < image.size(); ++k) image[k] = static_cast<char>(i * 131 + k);
    Archive one;
    Archive::Command* command = one.add_script();
    const auto address = static_cast<std::uint32_t>(i * IMAGE_SIZE);
    switch (i % 5) {
      case 0: {
        auto* load = command->mutable_loadflash();
        load->mutable_commonloadflash()->mutable_commonload()->set_image(image);
        load->mutable_commonloadflash()->set_region_start(address);
        load->mutable_commonloadflash()->set_region_size(IMAGE_SIZE);
        load->set_address(address);
        load->set_extrainfo("part " + std::to_string(i));
        break;
      }
      case 1: {
        auto* load = command->mutable_loadrram();
        load->mutable_commonloadrram()->mutable_commonload()->set_image(image);
        load->mutable_commonloadrram()->set_region_start(address);
        load->mutable_commonloadrram()->set_region_size(IMAGE_SIZE);
        load->set_address(address);
        load->set_extrainfo("rram/" + std::to_string(i));
        break;
      }
      case 2: {
        auto* load = command->mutable_loadflashnvds();
        load->mutable_commonloadflash()->mutable_commonload()->set_image(image);
        load->mutable_commonloadflash()->set_region_start(address);
        load->mutable_commonloadflash()->set_region_size(IMAGE_SIZE);
        load->set_extrainfo("nvds_" + std::to_string(i));
        break;
      }
      case 3:
        command->mutable_cmdextend()->mutable_commonload()->set_image(image);
        command->mutable_cmdextend()->set_type(static_cast<std::uint32_t>(i));
        command->mutable_cmdextend()->set_extrainfo("ext");
        break;
      default:
        command->mutable_loadotpnvds()->mutable_commonload()->set_image(image);
        break;
    }
    const std::string bytes = one.SerializeAsString();
    out << bytes;
    written += bytes.size();
  }
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 64;
  if (mib <= 0 || mib > 1024) {
    std::fprintf(stderr, "usage: archive [archive size in MiB, 1..1024]\n");
    return 2;
  }
  morvik::testing::TempDir dir;
  const fs::path file = dir / "big.qvr";
  write_archive(file, static_cast<std::size_t>(mib) << 20);
  const auto size = static_cast<double>(fs::file_size(file));
  const long rss_before = peak_rss_bytes();

  const Clock::time_point start = Clock::now();
  const QvrFileParser parser(file);
  const std::vector<std::string> lines = parser.get_all_info();
  parser.export_binaries(dir / "out");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss_peak = peak_rss_bytes();

  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "out")) ++files;
  std::printf("archive of %.1f MiB, %d commands: %zu description lines, %zu files exported\n", size / (1 << 20),
              parser.archive().script_size(), lines.size(), files);
  std::printf("peak RSS %.1f MiB (%.1f MiB before reading)\n", static_cast<double>(rss_peak) / (1 << 20),
              static_cast<double>(rss_before) / (1 << 20));
  std::printf("archive %.3f %.2f\n", seconds, static_cast<double>(rss_peak) / size);
  return 0;
}
