/*
 * Checks the field tables of the option groups and of the operations' records, then the
 * conversions from one to the other. The table tests compare expected rows by position, so field
 * order counts as much as content. The conversion tests set values on a group, convert it and
 * compare the whole result with an expected record, mostly also checking that the group itself is
 * unchanged. The last test starts from named values, as the command line does, and follows the
 * defaults through to the converted records.
 */
#include "operation/option_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operation/operation_contexts.h"

namespace morvik::operation {
namespace {

// One expected field: name, printed type, default as text (or "<required>"), description,
// engineer-mode mark.
struct FieldRow {
  std::string name;
  std::string type;
  // The texts follow the record library's printing: "True" and "False" for bool, "10.0" for a
  // float, and the type name with the enumerator for an enumeration. An empty text means that the
  // default is an empty string.
  std::string default_text;
  std::string description;
  bool engineer;
};

// Keeps a field without a default apart from one whose default is empty: `serial` expects this
// marker, `jlink_sn` expects "".
constexpr const char* REQUIRED = "<required>";

struct TypeCase {
  // A reference is enough, because type() returns an object that lives until the program ends.
  const record::RecordType& type;
  std::vector<FieldRow> fields;
};

// Compares one type's table with the expected rows, index by index. The traces put the type and
// field name into each failure message, which would otherwise show just two differing texts.
void expect_fields(const TypeCase& c) {
  SCOPED_TRACE(c.type.name());
  const auto& fields = c.type.fields();
  // The sizes must match before the loop indexes both lists together. A failed ASSERT leaves this
  // function only, so the caller still goes on with the remaining types.
  ASSERT_EQ(fields.size(), c.fields.size()) << ::testing::PrintToString(c.type.field_names());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const record::FieldInfo& f = fields[i];
    const FieldRow& want = c.fields[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(f.name, want.name);
    EXPECT_EQ(f.type.name(), want.type);
    // For a required field the marker stands in and the default value is not looked at.
    EXPECT_EQ(f.required ? std::string(REQUIRED) : record::value_text(f.default_value), want.default_text);
    EXPECT_EQ(f.description, want.description);
    EXPECT_EQ(f.engineer_mode(), want.engineer);
  }
}

// The upload group's fields as every group derived from the connection group sees them: the
// port is optional there, with its own description and mark.
const std::vector<FieldRow> UPLOAD_FIELDS_AS_REDECLARED = {
    {"xmodem_serial", "str", "", "Serial port for XModem communication", true},
    {"ram_image", "str", "binfile/morvik.bin", "Path to morvik binary file", false},
    {"xmodem_128", "bool", "False", "Use XMODEM128 instead of XMODEM1k", true},
    {"upload_first_action", "UploadFirstAction", "UploadFirstAction.ASK_VERSION",
     "First action to perform after xmodem upload", true},
    {"wait_time_before_upload_ms", "int", "200", "Wait time before upload in milliseconds", true},
    {"upload_timeout_ms", "int", "10000", "Timeout for xmodem upload in milliseconds", true},
    {"check_join_timeout_ms", "int", "11", "Timeout for join check in milliseconds", true},
};
// The connection group also registers xmodem_serial, but that entry is not listed here: it takes
// the place of the inherited one at the head of the upload fields.
const std::vector<FieldRow> CONNECTION_OWN = {
    {"serial", "str", REQUIRED, "Serial port for morvik communication", false},
    {"morvik_init_baudrate", "int", "115200", "Initial baudrate for morvik communication", true},
};
// Shared by the baud-rate group's own table and by the programming group's, which inherits these
// fields unchanged.
const std::vector<FieldRow> BAUD_FIELDS = {
    {"baudrate", "int", "1000000", "Baudrate for morvik communication", false},
    {"change_baudrate_delay_us", "int", "1000", "Delay in microseconds after baudrate change", true},
};

// Appends the parts in the order given. That order is part of the expectation, since the tables
// are compared by position.
std::vector<FieldRow> join(std::initializer_list<std::vector<FieldRow>> parts) {
  std::vector<FieldRow> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(OptionGroups, MergedFieldTablesInOrderWithTypesDefaultsDescriptionsAndMarks) {
  std::vector<FieldRow> upload = UPLOAD_FIELDS_AS_REDECLARED;
  // Taken alone, the upload group requires its port and describes it differently, so the first row
  // of the copy is replaced; the other six rows are the same in both views.
  upload[0] = {"xmodem_serial", "str", REQUIRED, "Serial port for morvik communication", false};
  // The programming group's table has 2 baud-rate, 7 upload, 2 connection and 7 own rows, 18 in
  // total. The baud-rate rows come first although that parent is listed second in the group's
  // definition.
  const std::vector<TypeCase> cases = {
      {TaskXmodemContextBase::type(), upload},
      {TaskMorvikContextBase::type(), join({UPLOAD_FIELDS_AS_REDECLARED, CONNECTION_OWN})},
      {TaskFuncChangeBaudrateContextBase::type(), BAUD_FIELDS},
      {TaskProgramContextBase::type(),
       join({BAUD_FIELDS, UPLOAD_FIELDS_AS_REDECLARED, CONNECTION_OWN,
             {
                 {"check_ram_xor", "bool", "False", "Enable RAM block XOR verification", true},
                 {"check_rram_xor", "bool", "False", "Enable RRAM block XOR verification", true},
                 {"skip_check_sha256", "bool", "False", "Disable SHA256 verification", false},
                 {"skip_send_ff_packets", "bool", "True", "Skip send all 0xFF packets", true},
                 {"count_group_packets", "int", "16", "Count of group packets", true},
                 {"group_index_check_rsp", "int", "15", "Group index for response checking", true},
                 {"erase_timeout", "float", "10.0", "Timeout for erase operation", false},
             }})},
      {TaskResetSupportContextBase::type(),
       {
           {"reset_support", "str", "none", "Reset support implementation (jlinkob, rts)", true},
           {"morvik_mode", "MorvikBootSource", "MorvikBootSource.RAM", "Morvik mode (ram, rram)", true},
           {"jlink_sn", "str", "", "J-Link serial number (for jlinkob reset support)", true},
           {"reset_serial", "str", "", "Serial port for RTS reset support", true},
       }},
  };
  for (const auto& c : cases) expect_fields(c);
  // The redeclaration changes the connection group and its descendants only.
  EXPECT_TRUE(TaskXmodemContextBase::type().find("xmodem_serial")->required);
}

// Covers the records the operations take. The same setting can be marked differently on the two
// sides: check_ram_xor is an engineer-mode option in the programming group but carries no mark
// here.
TEST(OperationContexts, FieldTablesOfTheOperationsRecords) {
  // These seven rows head the tables of both derived programming records, each of which adds three
  // of its own. Here the SHA256 switch is positive with default True, the counterpart of
  // skip_check_sha256 with default False.
  const std::vector<FieldRow> program_base = {
      {"target_address", "int", REQUIRED, "Target storage address for programming", false},
      {"check_ram_xor", "bool", "False", "Enable RAM block XOR verification", false},
      {"check_rram_xor", "bool", "False", "Enable RRAM block XOR verification", false},
      {"check_program_sha256", "bool", "True", "Enable SHA256 verification", false},
      {"count_group_packets", "int", "16", "Count of group packets", false},
      {"group_index_check_rsp", "int", "15", "Group index for response checking", false},
      {"skip_send_ff_packets", "bool", "True", "Skip send all 0xFF packets", false},
  };
  // Defaults are not shared between the two sides. The erase timeout is 5.0 seconds in these
  // records but 10.0 in the option group, so a task that wants its own value has to pass it on
  // itself.
  const std::vector<TypeCase> cases = {
      {MorvikOperationInitContext::type(),
       {
           {"morvik_serial", "str", REQUIRED, "Serial port for morvik communication", true},
           {"morvik_init_baudrate", "int", "115200", "Initial baudrate for morvik communication", true},
       }},
      {WaitBootEventContext::type(), {{"timeout", "float", "3.0", "Timeout for waiting for boot event in seconds", false}}},
      {ChangeBaudrateContext::type(),
       {
           {"baudrate", "int", REQUIRED, "Target baudrate", false},
           {"delay_us", "int", "1000", "Delay in microseconds after baudrate change", false},
       }},
      {ProgramBinaryContextBase::type(), program_base},
      {ProgramBinFileContext::type(),
       join({program_base,
             {
                 {"bin_file_path", "str", REQUIRED, "Path to binary file to program via morvik", false},
                 {"erase_size", "int", "0", "Size of data to erase before programming", false},
                 {"erase_timeout", "float", "5.0", "Timeout for erase operation", false},
             }})},
      {ProgramBinaryContext::type(),
       join({program_base,
             {
                 {"binary_title", "str", REQUIRED, "Title of binary data", false},
                 {"binary_data", "bytes", REQUIRED, "Binary data to program", false},
                 {"is_storage_erased", "bool", "False", "Is storage erased before programming", false},
             }})},
      {DumpBinaryContext::type(),
       {
           {"address", "int", REQUIRED, "Target storage address for dumping", false},
           {"size", "int", REQUIRED, "Size of data", false},
           {"check_dump_sha256", "bool", REQUIRED, "Check SHA256 after dumping", false},
           {"dump_timeout_s", "int", REQUIRED, "Timeout for dump operation in seconds", false},
       }},
      {EraseDataContext::type(),
       {
           {"target_address", "int", REQUIRED, "Target address for erase", false},
           {"erase_size", "int", REQUIRED, "Size of data to erase", false},
           {"partition_name", "str", "", "Partition name for erase", false},
           {"erase_timeout", "float", "5.0", "Timeout for erase operation", false},
       }},
      {XmodemOperationInitContext::type(),
       {
           {"xmodem_serial", "str", REQUIRED, "Serial port for xmodem communication", false},
           {"ram_image", "str", "binfile/morvik.bin", "Path to RAM image file to upload via xmodem", false},
           {"xmodem_128", "bool", "False", "Use XMODEM128 instead of XMODEM1k", false},
           {"upload_first_action", "UploadFirstAction", "UploadFirstAction.ASK_VERSION",
            "First action to perform after xmodem upload", false},
           {"wait_time_before_upload_ms", "int", "200", "Wait time before upload in milliseconds", false},
           {"upload_timeout_ms", "int", "10000", "Timeout for xmodem upload in milliseconds", false},
           {"check_join_timeout_ms", "int", "11", "Timeout for join check in milliseconds", false},
       }},
      {ResetOperationInitContext::type(),
       {
           {"reset_support", "str", "none", "Reset support implementation (jlinkob, rts)", true},
           {"morvik_mode", "MorvikBootSource", "MorvikBootSource.RAM", "Morvik mode (ram, rram)", true},
           {"jlink_sn", "str", "", "J-Link serial number (for jlinkob reset support)", true},
           {"reset_serial", "str", "", "Serial port for RTS reset support", true},
       }},
  };
  for (const auto& c : cases) expect_fields(c);
  // The registered names of the three init records contain a dot and differ from the C++ type
  // names, so code or messages that use name() see these texts.
  EXPECT_EQ(MorvikOperationInitContext::type().name(), "MorvikOperation.InitContext");
  EXPECT_EQ(XmodemOperationInitContext::type().name(), "XmodemOperation.InitContext");
  EXPECT_EQ(ResetOperationInitContext::type().name(), "ResetOperation.InitContext");
}

// The accepted texts are the value texts, not the enumerator names, and case matters: ASK_VERSION
// is written "ask_ver", while "SKIP" and "RAM" throw.
TEST(OptionGroups, EnumerationsTakeTheirValueTextsOnly) {
  EXPECT_EQ(enum_from_text<UploadFirstAction>("skip"), UploadFirstAction::SKIP);
  EXPECT_EQ(enum_from_text<UploadFirstAction>("wait_crc"), UploadFirstAction::WAIT_CRC);
  EXPECT_EQ(enum_from_text<UploadFirstAction>("ask_ver"), UploadFirstAction::ASK_VERSION);
  EXPECT_THROW(enum_from_text<UploadFirstAction>("SKIP"), error::ValueError);
  EXPECT_EQ(enum_from_text<MorvikBootSource>("rram"), MorvikBootSource::RRAM);
  EXPECT_THROW(enum_from_text<MorvikBootSource>("RAM"), error::ValueError);
}

TEST(OptionGroups, XmodemConversionFallsBackToTheLoaderPortAndKeepsIt) {
  struct Row {
    std::string xmodem_serial;
    std::string serial;
    std::string want_port;
  };
  const std::vector<Row> rows = {
      {"", "/dev/ttyUSB0", "/dev/ttyUSB0"},            // no upload port: the loader's port
      {"/dev/ttyUSB1", "/dev/ttyUSB0", "/dev/ttyUSB1"},  // a separate upload port is kept
      {"", "", ""},                                    // nothing to fall back to; checked when opened
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.xmodem_serial + "|" + row.serial);
    // A programming context is used on purpose: the call must find the connection group's
    // conversion through inheritance, not the upload group's version that it hides.
    TaskProgramContextBase ctx;
    ctx.xmodem_serial = row.xmodem_serial;
    ctx.serial = row.serial;
    ctx.ram_image = "img/loader.bin";
    ctx.xmodem_128 = true;
    ctx.upload_first_action = UploadFirstAction::SKIP;
    // Each upload setting differs from its default, 5 in place of 200 here, so a field that was
    // not copied would show up in the comparison.
    ctx.wait_time_before_upload_ms = 5;
    ctx.upload_timeout_ms = 2500;
    ctx.check_join_timeout_ms = 7;

    // The copy has to be taken before the non-const call below. That call fills in the port, and a
    // copy made afterwards would no longer need the fallback.
    const TaskProgramContextBase as_const = ctx;
    const XmodemOperationInitContext from_const = as_const.to_xmodem_init_context();
    const XmodemOperationInitContext first = ctx.to_xmodem_init_context();
    XmodemOperationInitContext want;
    want.xmodem_serial = row.want_port;
    want.ram_image = "img/loader.bin";
    want.xmodem_128 = true;
    want.upload_first_action = UploadFirstAction::SKIP;
    want.wait_time_before_upload_ms = 5;
    want.upload_timeout_ms = 2500;
    want.check_join_timeout_ms = 7;
    // Comparing whole records covers the other six fields along with the port.
    EXPECT_EQ(first, want);
    EXPECT_EQ(from_const, want);
    EXPECT_EQ(as_const.xmodem_serial, row.xmodem_serial);  // a const record is left alone
    EXPECT_EQ(ctx.xmodem_serial, row.want_port);         // the record keeps the filled-in port
    EXPECT_EQ(ctx.serial, row.serial);
    EXPECT_EQ(ctx.to_xmodem_init_context(), first);  // the next attempt gets an equal record
  }

  // The upload group on its own copies an empty port unchanged.
  TaskXmodemContextBase upload;
  EXPECT_EQ(upload.to_xmodem_init_context().xmodem_serial, "");

  // Seconds views of the millisecond fields, unrounded.
  XmodemOperationInitContext defaults;
  // 200 ms has to give 0.2 and 11 ms has to give 0.011; a whole-number division would turn both
  // into 0.
  EXPECT_DOUBLE_EQ(defaults.wait_time_before_upload_s(), 0.2);
  EXPECT_DOUBLE_EQ(defaults.upload_timeout_s(), 10.0);
  EXPECT_DOUBLE_EQ(defaults.check_join_interval_s(), 0.011);
}

// Checks that the loader connection and the baud-rate switch each get their own rate:
// morvik_init_baudrate goes to the first record and baudrate to the second. The first and third
// rows use two different rates, so a mix-up would be noticed.
TEST(OptionGroups, LoaderAndBaudRateConversions) {
  struct Row {
    std::string serial;
    std::int64_t init_baudrate;
    std::int64_t baudrate;
    std::int64_t delay_us;
  };
  // The second row switches to the rate already in use with no delay. Neither value is treated
  // specially; the conversion copies both as they are.
  const std::vector<Row> rows = {
      {"/dev/ttyUSB0", 115200, 1000000, 1000},  // the defaults behind --serial alone
      {"COM7", 921600, 921600, 0},
      {"/dev/pts/3", 9600, 3000000, 65535},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.serial);
    TaskProgramContextBase ctx;
    ctx.serial = row.serial;
    ctx.morvik_init_baudrate = row.init_baudrate;
    ctx.baudrate = row.baudrate;
    ctx.change_baudrate_delay_us = row.delay_us;
    const TaskProgramContextBase before = ctx;
    // The expected records are filled by position, so the order of their members matters here:
    // port then rate, and below it rate then delay.
    EXPECT_EQ(ctx.to_morvik_init_context(), (MorvikOperationInitContext{row.serial, row.init_baudrate}));
    EXPECT_EQ(ctx.to_change_baudrate_context(), (ChangeBaudrateContext{row.baudrate, row.delay_us}));
    EXPECT_EQ(ctx, before);
  }
}

TEST(OptionGroups, ProgramConversionCopiesTheSettingsAndNegatesTheShaSwitch) {
  struct Row {
    std::int64_t target_address;
    bool check_ram_xor, check_rram_xor, skip_check_sha256, skip_send_ff_packets;
    std::int64_t count_group_packets, group_index_check_rsp;
    // The number type takes fractions as well as whole numbers, such as 1.5 and 3 in the rows. The
    // value varies from row to row although the expected record has no field for it.
    lib::Number erase_timeout;
    ProgramBinaryContextBase want;
  };
  // The last value of each expected record is skip_send_ff_packets, behind the two group numbers,
  // while in the row it stands before them. In the second row skip_check_sha256 is true, so the
  // check is expected as false, and the trailing false is the packet switch.
  const std::vector<Row> rows = {
      // All defaults, address 0.
      {0, false, false, false, true, 16, 15, 10.0, {0, false, false, true, 16, 15, true}},
      // --skip-check-sha256, --no-skip-send-ff-packets; erase_timeout never travels.
      {0x00215000, false, false, true, false, 16, 15, 1.5, {0x00215000, false, false, false, 16, 15, false}},
      // Both XOR checks; an index not below the count passes unchanged (programming refuses it).
      {0x7FFFFFFF, true, true, false, true, 16, 16, 3, {0x7FFFFFFF, true, true, true, 16, 16, true}},
      // Unchecked values: an odd address, a negative index.
      {-1, false, true, false, true, 1, -1, 0.0, {-1, false, true, true, 1, -1, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target_address);
    TaskProgramContextBase ctx;
    ctx.check_ram_xor = row.check_ram_xor;
    ctx.check_rram_xor = row.check_rram_xor;
    ctx.skip_check_sha256 = row.skip_check_sha256;
    ctx.skip_send_ff_packets = row.skip_send_ff_packets;
    ctx.count_group_packets = row.count_group_packets;
    ctx.group_index_check_rsp = row.group_index_check_rsp;
    ctx.erase_timeout = row.erase_timeout;
    const TaskProgramContextBase before = ctx;
    // The address comes from the argument and the other fields from the group, so address 0 and -1
    // go through the same path.
    EXPECT_EQ(ctx.to_program_binary_context_base(row.target_address), row.want);
    EXPECT_EQ(ctx, before);
  }
}

// Each row serves as both input and expected result. Rows with just a probe number or just a port,
// and the row with "x" and "y", would reveal the two texts being swapped.
TEST(OptionGroups, ResetConversionCopiesFieldByField) {
  const std::vector<ResetOperationInitContext> rows = {
      {},  // defaults: "none", RAM, empty probe and port
      {"jlinkob", MorvikBootSource::RRAM, "000123456789", ""},
      {"rts", MorvikBootSource::RAM, "", "/dev/ttyUSB2"},
      {"RTS", MorvikBootSource::RAM, "x", "y"},  // unknown names are refused by the operation, not here
  };
  for (const auto& want : rows) {
    SCOPED_TRACE(want.reset_support);
    TaskResetSupportContextBase ctx;
    ctx.reset_support = want.reset_support;
    ctx.morvik_mode = want.morvik_mode;
    ctx.jlink_sn = want.jlink_sn;
    ctx.reset_serial = want.reset_serial;
    EXPECT_EQ(ctx.to_reset_operation_init_context(), want);
  }
  // The loop cannot notice a changed default, because it copies the first row's values into the
  // group before comparing. These two lines pin the defaults themselves.
  EXPECT_EQ(ResetOperationInitContext{}.reset_support, "none");
  EXPECT_EQ(ResetOperationInitContext{}.morvik_mode, MorvikBootSource::RAM);
}

TEST(OptionGroups, GroupsValidateFromNamedValuesLikeTheCommandLineBuildsThem) {
  // Only the required options given: every record carries the documented defaults.
  TaskProgramContextBase ctx = record::validate_as<TaskProgramContextBase>({{"serial", std::string("/dev/ttyS9")}});
  // No upload port was given, so this call also fills it in from the serial option, giving
  // "/dev/ttyS9" below.
  const XmodemOperationInitContext x = ctx.to_xmodem_init_context();
  EXPECT_EQ(x.xmodem_serial, "/dev/ttyS9");
  EXPECT_EQ(x.ram_image, "binfile/morvik.bin");
  EXPECT_FALSE(x.xmodem_128);
  EXPECT_EQ(x.upload_first_action, UploadFirstAction::ASK_VERSION);
  EXPECT_EQ(x.wait_time_before_upload_ms, 200);
  EXPECT_EQ(x.upload_timeout_ms, 10000);
  EXPECT_EQ(x.check_join_timeout_ms, 11);
  EXPECT_EQ(ctx.to_morvik_init_context().morvik_init_baudrate, 115200);
  // Neither rate nor delay was named, so these are the group's own defaults. ChangeBaudrateContext
  // has no default rate and relies on the group for it.
  EXPECT_EQ(ctx.to_change_baudrate_context(), (ChangeBaudrateContext{1000000, 1000}));
  // The text form is compared, so the default has to remain a float that prints as "10.0", not a
  // whole number that prints as "10".
  EXPECT_EQ(ctx.erase_timeout.str(), "10.0");

  // With no values at all, `serial` is what is missing here; the upload port is optional in this
  // group, as the successful case above shows.
  EXPECT_THROW(record::validate_as<TaskProgramContextBase>({}), record::ValidationError);  // --serial is required
  // The upload group has no `serial` to fall back on, so there the missing xmodem_serial is itself
  // the error.
  EXPECT_THROW(record::validate_as<TaskXmodemContextBase>({}), record::ValidationError);
}

}  // namespace
}  // namespace morvik::operation
