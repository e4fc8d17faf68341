/*
 * Checks the option records without a device. One test reads the field tables for required
 * options, defaults and options that must be absent; the other sets a few fields, converts the
 * records and compares what arrives in the operation contexts.
 */
#include "task/device_task_contexts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvik::task {
namespace {

// Keeps the order of the table, so the comparisons below pin the order as well as the set: the
// parents' serial comes before the record's own fields.
std::vector<std::string> required_fields(const record::RecordType& t) {
  std::vector<std::string> out;
  for (const auto& f : t.fields()) {
    if (f.required) out.push_back(f.name);
  }
  return out;
}

TEST(DeviceTaskContexts, RequiredOptionsAndTheProgrammingTasksShorterEraseTimeout) {
  using V = std::vector<std::string>;
  EXPECT_EQ(required_fields(TaskProgramBinFileContext::type()), (V{"serial", "bin_path", "target_address"}));
  EXPECT_EQ(required_fields(TaskProgramQvrFileContext::type()), (V{"serial", "qvr_path"}));
  EXPECT_EQ(required_fields(TaskDumpBinFileContext::type()), (V{"serial", "output", "address", "size"}));
  EXPECT_EQ(required_fields(TaskDiagnoTputContext::type()), (V{"serial", "data_len"}));
  EXPECT_EQ(required_fields(TaskDiagnoLatencyContext::type()), (V{"serial"}));

  for (const record::RecordType* t : {&TaskProgramBinFileContext::type(), &TaskProgramQvrFileContext::type()}) {
    SCOPED_TRACE(t->name());
    const auto* f = t->find("erase_timeout");
    // An ASSERT and not an EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(record::value_text(f->default_value), "5.0");
  }
  // The diagnostics and the dump have no programming options; the latency test no baud rate.
  EXPECT_EQ(TaskDumpBinFileContext::type().find("skip_send_ff_packets"), nullptr);
  // find gives a null pointer for a name the table does not hold.
  EXPECT_EQ(TaskDiagnoLatencyContext::type().find("baudrate"), nullptr);
  EXPECT_EQ(record::value_text(TaskDiagnoTputContext::type().find("count_group_packets")->default_value), "16");
}

TEST(DeviceTaskContexts, ConversionsCarryTheOptions) {
  TaskProgramBinFileContext bin;
  bin.bin_path = "a.bin";
  bin.target_address = 0x200000;
  bin.erase_size = 0x1000;
  // Set to true to see it arrive inverted, as check_program_sha256 false. The archive record below
  // leaves it alone and must arrive as true.
  bin.skip_check_sha256 = true;
  bin.count_group_packets = 4;
  const auto p = bin.to_program_binary_file_context();
  EXPECT_EQ(p.bin_file_path, "a.bin");
  EXPECT_EQ(p.target_address, 0x200000);
  EXPECT_EQ(p.erase_size, 0x1000);
  // Never set in this test, so the 5.0 is the value from the record's constructor.
  EXPECT_EQ(p.erase_timeout.str(), "5.0");
  EXPECT_FALSE(p.check_program_sha256);
  EXPECT_EQ(p.count_group_packets, 4);

  TaskProgramQvrFileContext qvr;
  const auto q = qvr.to_program_binary_context("boot", Bytes{1, 2}, 0x100, true);
  EXPECT_EQ(q.binary_title, "boot");
  EXPECT_EQ(q.binary_data, (Bytes{1, 2}));
  EXPECT_EQ(q.target_address, 0x100);
  EXPECT_TRUE(q.is_storage_erased);
  EXPECT_TRUE(q.check_program_sha256);

  TaskDumpBinFileContext dump;
  dump.address = 0x10;
  dump.size = 32;
  const auto d = dump.to_dump_binary_context();
  EXPECT_EQ(d.address, 0x10);
  EXPECT_EQ(d.size, 32);
  EXPECT_TRUE(d.check_dump_sha256);
  EXPECT_EQ(d.dump_timeout_s, 300);
}

}  // namespace
}  // namespace morvik::task
