// The device option groups as command-line options: order, help texts, engineer-mode hiding,
// flags and enumerations, checked against the lists users know from the tool's documentation
// rather than against the field tables themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/argument_sub_parser_helper.h"
#include "operation/option_groups.h"
#include "testing/help_text.h"

namespace morvik::app {
namespace {

using operation::MorvikBootSource;
using operation::UploadFirstAction;
using ::testing::HasSubstr;
using ::testing::Not;

// A record composed like prog_bin's: the reset group and the programming group, with its own
// file, address and erase fields, and the erase time-out declared again with another default.
struct ProgBinShaped : operation::TaskResetSupportContextBase, operation::TaskProgramContextBase {
  // These three have help texts of their own in type(); erase_timeout has no member here because
  // it is inherited.
  std::string bin_path;
  std::int64_t target_address = 0;
  std::int64_t erase_size = 0;
  // The field belongs to a base, so an initializer list could not name it; the body runs after the
  // bases are built and replaces their default.
  ProgBinShaped() { erase_timeout = 5.0; }
  static const record::RecordType& type() {
    // Built once, on the first call, and kept for the rest of the program, so references and
    // pointers to it stay valid.
    static const record::RecordType t =
        record::RecordBuilder<ProgBinShaped>("ProgBinShaped")
            .parents<operation::TaskResetSupportContextBase, operation::TaskProgramContextBase>()
            .field("bin_path", &ProgBinShaped::bin_path, record::required, "Path to binary file to program via morvik")
            .field("target_address", &ProgBinShaped::target_address, record::required,
                   "Target storage address for programming")
            .field("erase_size", &ProgBinShaped::erase_size, "Size of data to erase before programming")
            .field("erase_timeout", &ProgBinShaped::erase_timeout, "Timeout for erase operation")
            .build();
    return t;
  }
};
// Offers the least a task class needs, a constructor from the context record and run() without
// arguments, so the subcommand can be registered and parsed with no device work behind it.
struct NoTask {
  explicit NoTask(const ProgBinShaped&) {}
  void run() {}
};

// Wires the parser and the helper together with one subcommand. The parser is declared first,
// since the helper is given sub-parsers made from it; the engineer argument decides which options
// the help shows.
struct Cli {
  ArgumentParser parser{"morvikhost"};
  ArgumentSubParserHelper helper;
  explicit Cli(bool engineer) {
    helper.set_sub_parser(parser.add_subparsers("task", "Task to execute", "cmd_task_name"));
    helper.add_subcommand_class<ProgBinShaped, NoTask>("prog_bin", "NoTask", engineer);
  }
  // The help text of the subcommand.
  std::string help() {
    ::testing::internal::CaptureStdout();
    // Asking for help ends the parse with SystemExit; it is swallowed here so that the captured
    // text can still be returned.
    try {
      parser.parse_args({"prog_bin", "--help"});
    } catch (const error::SystemExit&) {
    }
    return ::testing::internal::GetCapturedStdout();
  }
  // Returns the exit code the parse asked for, or -1 when it went through without an exit. After a
  // refused parse the helper has not been given the new arguments.
  int parse(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStderr();
    int code = -1;
    try {
      helper.set_parsed_args(parser.parse_args(args));
    } catch (const error::SystemExit& e) {
      code = e.code;
    }
    ::testing::internal::GetCapturedStderr();
    // The captured error text is dropped; the callers compare only the code.
    return code;
  }
};

// The listed options without their leading "--".
std::vector<std::string> listed_options(const std::string& help) {
  // Within namespace morvik, an unqualified testing means morvik::testing; GoogleTest's own
  // namespace needs the leading colons, as in ::testing::internal above.
  std::vector<std::string> names = testing::listed_options(help);
  for (auto& n : names) n.erase(0, 2);
  return names;
}

TEST(OptionGroupsOnTheCommandLine, EngineerHelpListsEveryOptionInFieldOrder) {
  Cli cli(true);
  // The record's own three fields come last, while erase-timeout keeps its inherited place among
  // the programming options although the record declares it again. A flag whose default is true is
  // listed in its negated form, hence no-skip-send-ff-packets.
  EXPECT_EQ(listed_options(cli.help()),
            (std::vector<std::string>{
                "baudrate", "change-baudrate-delay-us",  //
                "xmodem-serial", "ram-image", "xmodem-128", "upload-first-action", "wait-time-before-upload-ms",
                "upload-timeout-ms", "check-join-timeout-ms",  //
                "serial", "morvik-init-baudrate",               //
                "check-ram-xor", "check-rram-xor", "skip-check-sha256", "no-skip-send-ff-packets",
                "count-group-packets", "group-index-check-rsp", "erase-timeout",  //
                "reset-support", "morvik-mode", "jlink-sn", "reset-serial",       //
                "bin-path", "target-address", "erase-size"}));
}

TEST(OptionGroupsOnTheCommandLine, PlainHelpShowsOnlyTheUsersOptionsWithTheirTexts) {
  Cli cli(false);
  const std::string help = cli.help();
  // The same order as in the engineer listing, with 8 of its 25 options left.
  EXPECT_EQ(listed_options(help), (std::vector<std::string>{"baudrate", "ram-image", "serial", "skip-check-sha256",
                                                            "erase-timeout", "bin-path", "target-address", "erase-size"}));
  // The help texts start at column 24. "--baudrate BAUDRATE" has 19 characters, so with the indent
  // of 2 it ends at 21 and its text fits beside it; "--ram-image RAM_IMAGE" ends at 23, too close,
  // and its text moves to the next line.
  for (const std::string line : {
           "  --baudrate BAUDRATE   Baudrate for morvik communication\n",
           "  --ram-image RAM_IMAGE\n                        Path to morvik binary file\n",
           "  --serial SERIAL       Serial port for morvik communication\n",
           "  --skip-check-sha256   Disable SHA256 verification\n",
           "  --erase-timeout ERASE_TIMEOUT\n                        Timeout for erase operation\n",
       }) {
    EXPECT_THAT(help, HasSubstr(line));
  }
  // Searches the whole text, so a hidden option must not turn up outside the option list either.
  EXPECT_THAT(help, Not(HasSubstr("reset-support")));
}

TEST(OptionGroupsOnTheCommandLine, ValuesReachTheRecord) {
  Cli cli(false);
  const std::vector<std::string> required = {"prog_bin", "--serial", "/dev/ttyS0", "--bin-path", "a.bin",
                                             "--target-address", "0x215000"};
  // -1 means that no exit was asked for; the record read below comes from this parse, so the test
  // stops here if it was refused.
  ASSERT_EQ(cli.parse(required), -1);
  {
    const record::AnyRecord context = cli.helper.get_subcommand_context();
    const auto& r = context.as<ProgBinShaped>();
    // Integers may be given in hexadecimal: 0x215000 is 2097152 + 86016 = 2183168.
    EXPECT_EQ(r.target_address, 2183168);
    // The default set by the ProgBinShaped constructor, as the option was not given; the checks
    // below also look at defaults.
    EXPECT_EQ(r.erase_timeout.value, 5.0);
    EXPECT_TRUE(r.skip_send_ff_packets);
    EXPECT_EQ(r.reset_support, "none");
    EXPECT_EQ(r.xmodem_serial, "");
    EXPECT_EQ(r.morvik_mode, MorvikBootSource::RAM);
  }
  std::vector<std::string> args = required;
  // Several of these are missing from the plain help, yet they must be accepted with engineer mode
  // off: hiding affects the listing, not the parse. The two flags among them take no value.
  for (const std::string a : {"--morvik-mode", "rram", "--upload-first-action", "wait_crc", "--no-skip-send-ff-packets",
                              "--check-ram-xor", "--reset-support", "rts", "--erase-timeout", "2.5"}) {
    args.push_back(a);
  }
  // A second parse on the same Cli; the context fetched afterwards must reflect these arguments
  // and not the first ones.
  ASSERT_EQ(cli.parse(args), -1);
  const record::AnyRecord context = cli.helper.get_subcommand_context();
  const auto& r = context.as<ProgBinShaped>();
  // Enumerators are written in lower case on the command line: "rram" gives RRAM and "wait_crc"
  // gives WAIT_CRC.
  EXPECT_EQ(r.morvik_mode, MorvikBootSource::RRAM);
  EXPECT_EQ(r.upload_first_action, UploadFirstAction::WAIT_CRC);
  EXPECT_FALSE(r.skip_send_ff_packets);
  EXPECT_TRUE(r.check_ram_xor);
  EXPECT_EQ(r.reset_support, "rts");
  EXPECT_EQ(r.erase_timeout.value, 2.5);
}

TEST(OptionGroupsOnTheCommandLine, RefusedForms) {
  const std::vector<std::string> required = {"prog_bin", "--serial", "s", "--bin-path", "a", "--target-address", "0"};
  // Upper-case enumerators, the positive form of a flag that exists only negated, an exponent for
  // an integer and a word for a number.
  const std::vector<std::vector<std::string>> extras = {
      {"--morvik-mode", "RAM"}, {"--skip-send-ff-packets"}, {"--upload-first-action", "ASK_VERSION"},
      {"--baudrate", "1e6"},    {"--erase-timeout", "x"},
  };
  for (const auto& extra : extras) {
    // A fresh Cli for each case, so nothing carries over from the one before.
    Cli cli(true);
    std::vector<std::string> args = required;
    args.insert(args.end(), extra.begin(), extra.end());
    // 2 is the customary exit code for a usage error; the option is printed on failure to tell the
    // cases apart.
    EXPECT_EQ(cli.parse(args), 2) << extra.front();
  }
  Cli cli(false);
  EXPECT_EQ(cli.parse({"prog_bin", "--serial", "s"}), 2);  // --bin-path and --target-address missing
}

}  // namespace
}  // namespace morvik::app
