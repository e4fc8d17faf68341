#include "agent/program_binaries_recipe.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "error/zorvane_error.h"
#include "testing/log_capture.h"
#include "testing/sim_chip/loader_host.h"

namespace morvik::agent {
namespace {

using error::MorvikAgentError;
using error::MorvikAgentErrorCode;
using testing::sim::ChipFaults;
using testing::sim::command_trace;
using testing::sim::faults_with;
using testing::sim::LoaderHost;
using testing::sim::resident_chip;

constexpr std::uint32_t RAM = 0x20000;
constexpr std::uint32_t SMALL_RAM = 4096;  // 16 packets of 247 bytes and one of 144
constexpr std::uint32_t FLASH = 0x200000;
constexpr std::size_t P = 247;

Bytes random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(gen() % 255);  // never 0xFF: no packet is skipped by chance
  return b;
}

void fill(Bytes& image, std::size_t from, std::size_t count, std::uint8_t value = 0xFF) {
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(from),
            image.begin() + static_cast<std::ptrdiff_t>(from + count), value);
}

bool all_ff(ByteView b) {
  for (auto v : b) {
    if (v != 0xFF) return false;
  }
  return true;
}

// What the loader must receive for an image, worked out from the image alone: per chunk a RAM
// clean when a packet is left out, the packets that are not all 0xFF numbered without gaps, an
// answer asked for at every 16th sent packet and at the last one sent, then the checks and the
// apply. All-0xFF chunks on erased storage send nothing.
std::vector<std::string> expected_trace(const Bytes& image, std::uint32_t ram_size, bool erased) {
  std::vector<std::string> out;
  for (std::size_t off = 0; off < image.size(); off += ram_size) {
    const ByteView chunk = ByteView(image).subspan(off, std::min<std::size_t>(ram_size, image.size() - off));
    if (erased && all_ff(chunk)) continue;
    std::vector<std::size_t> sent;
    for (std::size_t i = 0; i * P < chunk.size(); ++i) {
      if (!all_ff(chunk.subspan(i * P, std::min(P, chunk.size() - i * P)))) sent.push_back(i);
    }
    if (sent.size() * P < chunk.size()) out.push_back(fmt::format("clean {:08X}+{}", RAM, ram_size));
    for (std::size_t s = 0; s < sent.size(); ++s) {
      const std::size_t i = sent[s];
      const bool answer = s % 16 == 15 || s + 1 == sent.size();
      out.push_back(fmt::format("write {:08X} seq {} mode {} size {}", RAM + i * P, s, answer ? 2 : 1,
                                std::min(P, chunk.size() - i * P)));
    }
    out.push_back(fmt::format("xor {:08X}+{}", RAM, chunk.size()));
    out.push_back(fmt::format("apply {:08X}->{:08X} {}", RAM, FLASH + off, chunk.size()));
    out.push_back(fmt::format("xor {:08X}+{}", FLASH + off, chunk.size()));
  }
  return out;
}

ProgramBinariesRecipeConfig grouped(Bytes image, std::uint32_t ram_size) {
  return {.data = std::move(image),
          .target_storage_addr = FLASH,
          .ram_buffer_start = RAM,
          .ram_buffer_size = ram_size,
          .count_group_packets = 16,
          .group_index_check_rsp = 15};
}

TEST(ProgramBinariesRecipe, StorageHoldsTheImageAndSkippedDataIsCounted) {
  struct Row {
    const char* name;
    std::size_t size;
    std::function<void(Bytes&)> pattern;  // 0xFF areas written into a random image
    bool erased;
    ProgramResult skipped;
  };
  auto none = [](Bytes&) {};
  auto all = [](Bytes& b) { fill(b, 0, b.size()); };
  const std::vector<Row> rows = {
      {"empty", 0, none, false, {}},
      {"10 bytes", 10, none, false, {}},
      {"one buffer", 4096, none, false, {}},
      {"one buffer and a byte", 4097, none, false, {}},
      {"three buffers", 3 * 4096, none, false, {}},
      {"large random", 100000, none, false, {}},
      {"all 0xFF on erased storage", 10000, all, true, {10000, 0, 3}},
      {"all 0xFF, storage not erased", 10000, all, false, {10000, 17 + 17 + 8, 0}},
      {"one 0xFF packet in the second chunk", 8192, [](Bytes& b) { fill(b, 4096 + 5 * P, P); }, false, {247, 1, 0}},
      // The last packets are left out: packet 13 is the last one sent and must ask for an answer.
      {"0xFF tail of a chunk", 4096, [](Bytes& b) { fill(b, 14 * P, 4096 - 14 * P); }, false, {638, 3, 0}},
      // The last sent packet (15) is also the group's: it is awaited once.
      {"0xFF last packet", 4096, [](Bytes& b) { fill(b, 16 * P, 144); }, false, {144, 1, 0}},
      {"0xFF chunk on erased storage", 3 * 4096, [](Bytes& b) { fill(b, 4096, 4096); }, true, {4096, 0, 1}},
      {"0xFF chunk, storage not erased", 3 * 4096, [](Bytes& b) { fill(b, 4096, 4096); }, false, {4096, 17, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = resident_chip();
    config.ram_buffer = {RAM, SMALL_RAM};
    LoaderHost host(config);
    // Stale data in the RAM buffer, and in storage that is not erased, must not survive.
    host.chip.write_memory(RAM, Bytes(SMALL_RAM, 0x33));
    if (!row.erased) host.chip.write_memory(FLASH, Bytes(row.size + 16, 0x5A));
    Bytes image = random_bytes(row.size);
    row.pattern(image);

    auto settings = grouped(image, SMALL_RAM);
    settings.is_storage_erased = row.erased;
    const ProgramResult result = host.agent.program_binaries(settings);

    EXPECT_EQ(host.chip.read_memory(FLASH, row.size), image);
    EXPECT_EQ(host.chip.read_memory(FLASH + row.size, 16), Bytes(16, row.erased ? 0xFF : 0x5A));
    EXPECT_EQ(result.skiped_ff_size, row.skipped.skiped_ff_size);
    EXPECT_EQ(result.skiped_ff_packets, row.skipped.skiped_ff_packets);
    EXPECT_EQ(result.skiped_ff_chunks, row.skipped.skiped_ff_chunks);
    EXPECT_EQ(command_trace(host.chip), expected_trace(image, SMALL_RAM, row.erased));
  }
}

TEST(ProgramBinariesRecipe, AnswersAreAskedWhereTheGroupingSays) {
  struct Row {
    std::int64_t count, index;
    std::size_t packets;
    std::vector<int> answered;  // sequence numbers sent in mode 2
  };
  const std::vector<Row> rows = {
      {16, 15, 40, {15, 31, 39}}, {1, 0, 3, {0, 1, 2}},
      {4, 3, 8, {3, 7}},          {16, -1, 20, {19}},  // a negative index matches no packet: only the last one asks
      {-3, -4, 7, {6}},  // a negative group passes the check with a smaller index and matches nothing
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} / {}", row.count, row.index));
    LoaderHost host;
    const Bytes image = random_bytes(row.packets * P);
    host.agent.program_binaries({.data = image,
                                 .target_storage_addr = FLASH,
                                 .check_ram_xor = false,
                                 .check_rram_xor = false,
                                 .ram_buffer_start = RAM,
                                 .ram_buffer_size = 0x4000,
                                 .count_group_packets = row.count,
                                 .group_index_check_rsp = row.index});
    std::vector<int> answered;
    for (const auto& line : command_trace(host.chip)) {
      int seq = 0, mode = 0;
      if (std::sscanf(line.c_str(), "write %*x seq %d mode %d", &seq, &mode) == 2 && mode == 2) answered.push_back(seq);
    }
    EXPECT_EQ(answered, row.answered);
    EXPECT_EQ(host.chip.read_memory(FLASH, image.size()), image);
  }
}

TEST(ProgramBinariesRecipe, BadSettingsAreRefusedBeforeAnythingIsWritten) {
  // The group index check runs when a chunk is programmed.
  {
    LoaderHost host;
    auto settings = grouped(random_bytes(500), 0x4000);
    settings.group_index_check_rsp = 16;
    try {
      host.agent.program_binaries(settings);
      ADD_FAILURE() << "no error";
    } catch (const MorvikAgentError& e) {
      EXPECT_EQ(e.error_code(), 107002);
      EXPECT_EQ(e.message, "Invalid group_index_check_rsp: 16 >= 16");
    }
    EXPECT_TRUE(command_trace(host.chip).empty());
    // With every chunk left out the check never runs.
    settings.data = Bytes(500, 0xFF);
    settings.is_storage_erased = true;
    EXPECT_EQ(host.agent.program_binaries(settings).skiped_ff_chunks, 1);
  }
  // Sizes that cannot divide: a group of 0 that passes the index check, a RAM buffer size of 0
  // reported by the loader, a negative size given.
  struct Row {
    const char* name;
    std::function<void(ProgramBinariesRecipeConfig&, ChipFaults&)> change;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"group of 0", [](auto& s, auto&) { s.count_group_packets = 0, s.group_index_check_rsp = -1; },
       "integer division or modulo by zero"},
      {"loader reports no RAM buffer",
       [](auto& s, auto& f) {
         s.ram_buffer_start = 0;
         // An information answer with a RAM buffer of size 0 goes out before the real one.
         f.garbage_before_answers =
             lib::hex_to_bytes("04 0E 14 01 70 F8 00 02 01 01 00 00 00 02 00 00 00 00 00 01 5A 40 16");
       },
       "Invalid ram_buffer_size: 0"},
      {"negative RAM buffer size", [](auto& s, auto&) { s.ram_buffer_size = -4096; }, "Invalid ram_buffer_size: -4096"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoaderHost host;
    auto settings = grouped(random_bytes(500), 0x4000);
    ChipFaults faults;
    row.change(settings, faults);
    host.chip.set_faults(faults);
    try {
      host.agent.program_binaries(settings);
      ADD_FAILURE() << "no error";
    } catch (const error::ValueError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
    for (const auto& line : command_trace(host.chip)) EXPECT_EQ(line.rfind("write", 0), std::string::npos) << line;
  }
}

TEST(ProgramBinariesRecipe, FailuresOfTheLoaderEndWithTheirErrors) {
  struct Row {
    const char* name;
    ChipFaults faults;
    bool check_ram_xor;
    int code;
    std::string message_start;
  };
  const std::vector<Row> rows = {
      {"wrong sequence number", faults_with([&](ChipFaults& f) { f.wrong_seq_no = true; }), false, 107003,
       "Data packet 15 failed with wrong seq_no: 16"},
      // An answer to an unanswered packet is taken for the awaited one.
      {"answered mode-1 packet", faults_with([&](ChipFaults& f) { f.answer_mode1 = true; }), false, 107003,
       "Data packet 15 failed with wrong seq_no: 0"},
      {"RAM XOR", faults_with([&](ChipFaults& f) { f.wrong_xor = true; }), true, 107004,
       "RAM integrity verification failed: XOR mismatch (device=0x"},
      {"storage XOR", faults_with([&](ChipFaults& f) { f.wrong_xor = true; }), false, 107005,
       "Storage integrity verification failed: XOR mismatch (device=0x"},
      {"write data refused", faults_with([&](ChipFaults& f) {
         f.status_for_opcode = {{0xF873, 10}};
       }),
       false, 101010, "Write data response with status: 10"},
      {"apply refused", faults_with([&](ChipFaults& f) {
         f.status_for_opcode = {{0xF874, 7}};
       }),
       false, 101007, "Apply block request with status: 7"},
      {"RAM clean refused", faults_with([&](ChipFaults& f) {
         f.status_for_opcode = {{0xF871, 8}};
       }),
       false, 101008, "Block clean request with status: 8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoaderHost host;
    host.chip.set_faults(row.faults);
    Bytes image = random_bytes(5000);
    fill(image, 3 * P, P);  // one packet left out: the fill cleans the RAM buffer first
    auto settings = grouped(image, 0x4000);
    settings.check_ram_xor = row.check_ram_xor;
    try {
      host.agent.program_binaries(settings);
      ADD_FAILURE() << "no error";
    } catch (const error::ZorvaneError& e) {
      EXPECT_EQ(e.error_code(), row.code);
      EXPECT_EQ(e.message.substr(0, row.message_start.size()), row.message_start) << e.message;
    }
  }
  // Nothing of a chunk whose packets were not confirmed is applied.
  LoaderHost host;
  host.chip.set_faults(faults_with([&](ChipFaults& f) { f.wrong_seq_no = true; }));
  EXPECT_THROW(host.agent.program_binaries(grouped(random_bytes(5000), 0x4000)), MorvikAgentError);
  for (const auto& line : command_trace(host.chip)) EXPECT_EQ(line.rfind("apply", 0), std::string::npos);
}

TEST(ProgramBinariesRecipe, ProgressLinesAndLoaderInformation) {
  auto config = resident_chip();
  config.ram_buffer = {RAM, SMALL_RAM};
  LoaderHost host(config);
  testing::ScopedLogCapture capture("agent.program_binaries_recipe");
  Bytes image = random_bytes(3 * 4096 + 10);
  fill(image, 4096, 4096);
  // No RAM buffer given: it comes from the loader and is written back into the settings.
  ProgramBinariesRecipe recipe({.data = image, .target_storage_addr = FLASH, .is_storage_erased = true});
  recipe.execute(host.agent, host.agent.gateway());
  EXPECT_EQ(recipe.config.ram_buffer_start, RAM);
  EXPECT_EQ(recipe.config.ram_buffer_size, SMALL_RAM);

  std::vector<std::string> info;
  for (const auto& r : capture.handler->records()) {
    if (r.levelno == logging::INFO) info.push_back(r.message);
  }
  EXPECT_EQ(info, (std::vector<std::string>{
                      "[Agent] Chunk 1/4 completed! Progress: 4096/12298 bytes (33%)",
                      "[Agent] Chunk 2/4 skiped cause all 0xFF Progress: 8192/12298 bytes (66%)",
                      "[Agent] Chunk 3/4 completed! Progress: 12288/12298 bytes (99%)",
                      "[Agent] Chunk 4/4 completed! Progress: 12298/12298 bytes (100%)",
                  }));
  const auto lines = capture.handler->messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Agent] Start waiting last packet: 0"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Agent] Device RAM buffer: 0x00020000 - 0x00020FFF (4096 bytes)"),
            lines.end());
}

TEST(ProgramBinariesRecipe, FfTests) {
  EXPECT_TRUE(ProgramBinariesRecipe::is_all_data_ff({}));
  EXPECT_FALSE(ProgramBinariesRecipe::is_block_has_ff_packet({}));
  Bytes block = random_bytes(600);
  EXPECT_FALSE(ProgramBinariesRecipe::is_block_has_ff_packet(block));
  fill(block, 494, 106);  // the short last packet
  EXPECT_TRUE(ProgramBinariesRecipe::is_block_has_ff_packet(block));
  fill(block, 300, 194);  // 0xFF across a packet border but no whole first or second packet
  block[493] = 0;
  block[494] = 0;
  EXPECT_FALSE(ProgramBinariesRecipe::is_block_has_ff_packet(block));
}

}  // namespace
}  // namespace morvik::agent
