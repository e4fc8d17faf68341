/*
 * Checks the text-to-number functions and the option parser through what a caller can see:
 * returned values, thrown errors, exit codes and printed text. The number tests call the parse
 * functions directly and expect ArgumentTypeError for refused text. The parser tests build a Cli,
 * whose option set is shared by the main parser and both subcommands. Parses that should succeed
 * are called directly, while those that should end the program go through run_parser, which turns
 * SystemExit into an Outcome.
 */
#include "app/arg_parser.h"

#include <gtest/gtest.h>

#include <functional>

namespace morvik::app {
namespace {

using record::Value;

struct Outcome {
  int exit_code = -1;  // -1: no system exit
  std::string out;
  std::string err;
};

// Captures both streams around f and keeps the code of a SystemExit. A normal return leaves
// exit_code at -1, which cannot be confused with the 0 and 2 the tests expect.
Outcome run_parser(const std::function<void()>& f) {
  Outcome o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    f();
  } catch (const error::SystemExit& e) {
    o.exit_code = e.code;
  }
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

TEST(IntegerText, AcceptedForms) {
  // 0x215000 is 2*16^5 + 16^4 + 5*16^3 = 2183168. One underscore may follow a prefix or stand
  // between digits, and outer whitespace is dropped. The INT64_MIN rows need the sign in the range
  // check, because their magnitude 2^63 is one above INT64_MAX.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"0x215000", 2183168}, {"0X1F", 31},       {"0o17", 15},  {"0O17", 15},   {"0b101", 5},    {"0B101", 5},
      {"1_000", 1000},       {"0x_ff", 255},     {"-0x10", -16}, {" 42 ", 42},  {"\t42\n", 42},  {"0", 0},
      {"00", 0},             {"0_0", 0},         {"+7", 7},     {"-0", 0},      {"0xdead_BEEF", 0xdeadbeef},
      {"9223372036854775807", INT64_MAX},        {"-9223372036854775808", INT64_MIN},
      {"0x7fff_ffff_ffff_ffff", INT64_MAX},      {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(parse_integer_text(text), value) << text;
  }
}

TEST(IntegerText, RefusedForms) {
  // A leading zero is refused before other digits ("010") although "00" is accepted.
  // 0xffffffffffffffff is 2^64 - 1 and must be refused, not wrapped to -1.
  const std::vector<std::string> cases = {"010", "1__000", "_1", "1_", "1e3", "0x", "0x_", "0x__1", "", " ", "-",
                                          "+-1", "0b2", "0o8", "0xg", "1.0", "0x1_0000_0000_0000_0000",
                                          "9223372036854775808", "-9223372036854775809", "0xffffffffffffffff"};
  for (const auto& text : cases) {
    EXPECT_THROW(parse_integer_text(text), ArgumentTypeError) << text;
  }
}

TEST(DecimalText, LeadingZerosAndUnderscoresButNoPrefixes) {
  // Unlike parse_integer_text, which refuses this text, the decimal form reads it as ten, and not
  // as octal 8.
  EXPECT_EQ(parse_decimal_text("010"), 10);
  EXPECT_EQ(parse_decimal_text(" -1_000 "), -1000);
  // The last text has twenty digits while INT64_MAX has nineteen, so overflow has to throw and
  // must not saturate.
  for (const std::string bad : {"0x10", "1__0", "", "1.5", "99999999999999999999"}) {
    EXPECT_THROW(parse_decimal_text(bad), ArgumentTypeError) << bad;
  }
}

TEST(RealText, DecimalAndExponentForms) {
  // A digit on one side of the point is enough. Underscores drop out on both sides of it, so
  // "1_0.0_1" reads as 10.01.
  const std::vector<std::pair<std::string, double>> cases = {
      {"5", 5.0}, {"5.", 5.0}, {".5", 0.5}, {"-2.5e3", -2500.0}, {"1_0.0_1", 10.01}, {" 1E-2 ", 0.01}, {"+3", 3.0}};
  for (const auto& [text, value] : cases) EXPECT_DOUBLE_EQ(parse_real_text(text), value) << text;
  EXPECT_TRUE(std::isinf(parse_real_text("inf")));
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(parse_real_text("NaN")));
  for (const std::string bad : {"", ".", "e3", "1e", "0x10", "1__0", "abc", "1.2.3"}) {
    EXPECT_THROW(parse_real_text(bad), ArgumentTypeError) << bad;
  }
}

// A main parser with a global set and one subcommand, shaped like the application's.
struct Cli {
  // The parsers get a pointer to this set. Members are destroyed in reverse order, so declaring it
  // before the parser makes it outlive the parser.
  OptionSet globals;
  std::unique_ptr<ArgumentParser> parser;
  Cli() {
    OptionDef version;
    version.names = {"--version"};
    version.dest = "version";
    version.action = OptionAction::VERSION;
    // The placeholder becomes the name of the parser that reads the option: "tool" at the top
    // level, "tool show" inside the subcommand.
    version.version = "%(prog)s 1.2.3";
    globals.add_option(std::move(version));
    globals.add_option(OptionDef::valued({"--log-compress"}, "log_compress", convert_choice({"zstd", "7z", "none"}))
                           .with_choices({"zstd", "7z", "none"})
                           .with_default(std::string("zstd")));
    globals.add_option(OptionDef::valued({"--max-full-process-retry-times"}, "max_retry", convert_non_negative_decimal())
                           .with_default(std::int64_t{1})
                           .with_hidden(true));
    globals.add_option(OptionDef::flag({"--return-retry-error-code"}, "return_retry", true).with_hidden(true));
    parser = std::make_unique<ArgumentParser>("tool", "Tool", true, std::vector<const OptionSet*>{&globals});
    SubParsers& subs = parser->add_subparsers("task", "Task to execute", "cmd_task_name");
    ArgumentParser& show = subs.add_parser("show", "", {&globals});
    show.add_option(OptionDef::valued({"--erase-size"}, "erase_size", convert_integer()).with_default(std::int64_t{0}));
    show.add_option(OptionDef::valued({"--erase-timeout"}, "erase_timeout", convert_real()).with_default(5.0));
    show.add_option(OptionDef::valued({"--path"}, "path", convert_text()).as_required().with_help("Path to show"));
    // The flag stores false. Without it the result holds true, as the first parser test checks.
    show.add_option(OptionDef::flag({"--no-skip"}, "skip", false).with_help("Do not skip"));
    subs.add_parser("other", "", {&globals});
  }
  ParsedArgs parse(const std::vector<std::string>& args) { return parser->parse_args(args); }
};

TEST(ArgumentParser, GlobalOptionsCountOnlyAfterTheSubcommand) {
  Cli cli;
  // The value before "show" is accepted but does not last: the result holds "zstd", the default of
  // the same option in the subcommand.
  const ParsedArgs before = cli.parse({"--log-compress", "none", "show", "--path", "p"});
  EXPECT_EQ(*before.find("log_compress"), Value(std::string("zstd")));
  EXPECT_EQ(*before.find("cmd_task_name"), Value(std::string("show")));
  const ParsedArgs after = cli.parse({"show", "--path", "p", "--log-compress", "7z"});
  EXPECT_EQ(*after.find("log_compress"), Value(std::string("7z")));
  EXPECT_EQ(*after.find("skip"), Value(true));
  EXPECT_EQ(*after.find("erase_size"), Value(std::int64_t{0}));
  // An empty command line is no error. The entry for the subcommand name exists and holds an empty
  // Value.
  const ParsedArgs none = cli.parse({});
  EXPECT_EQ(*none.find("cmd_task_name"), Value{});
}

TEST(ArgumentParser, ValuesPrefixesAndFlags) {
  Cli cli;
  // A shortened name works when just one option fits, such as --erase-s for --erase-size. Only the
  // first "=" splits, so --pa=x=y gives "x=y", and -0x10 is taken as a value despite its dash.
  const ParsedArgs a = cli.parse({"show", "--pa=x=y", "--erase-s", "-0x10", "--erase-t=1e1", "--no", "--max", "3",
                                  "--ret"});
  EXPECT_EQ(*a.find("path"), Value(std::string("x=y")));
  EXPECT_EQ(*a.find("erase_size"), Value(std::int64_t{-16}));
  EXPECT_EQ(*a.find("erase_timeout"), Value(10.0));
  EXPECT_EQ(*a.find("skip"), Value(false));
  EXPECT_EQ(*a.find("max_retry"), Value(std::int64_t{3}));
  EXPECT_EQ(*a.find("return_retry"), Value(true));
  EXPECT_EQ(a.str().substr(0, 10), "Namespace(");
}

TEST(ArgumentParser, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "010" is malformed and gets the plain message. 0x1_0000_0000_0000_0000 is well formed but
  // equals 2^64, so a reason follows in parentheses, as it does for the negative retry count.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"show", "--path", "p", "extra"}, "unrecognized arguments: extra"},
      {{"show", "--erase", "1", "--path", "p"}, "ambiguous option: --erase could match --erase-size, --erase-timeout"},
      {{"show", "--path", "p", "--erase-size", "010"}, "argument --erase-size: invalid int value: '010'"},
      {{"show", "--path", "p", "--erase-size", "0x1_0000_0000_0000_0000"},
       "argument --erase-size: invalid int value: '0x1_0000_0000_0000_0000' (does not fit in 64 bits)"},
      {{"show", "--path", "p", "--erase-timeout", "fast"}, "argument --erase-timeout: invalid float value: 'fast'"},
      {{"show", "--path", "p", "--log-compress", "gz"},
       "argument --log-compress: invalid choice: 'gz' (choose from 'zstd', '7z', 'none')"},
      {{"show"}, "the following arguments are required: --path"},
      {{"show", "--path"}, "argument --path: expected one argument"},
      {{"show", "--path", "p", "--no-skip=1"}, "argument --no-skip: ignored explicit argument '1'"},
      {{"show", "--path", "p", "--max-full-process-retry-times", "-1"},
       "argument --max-full-process-retry-times: invalid int value: '-1' (must not be negative)"},
      {{"nothing"}, "argument task: invalid choice: 'nothing' (choose from 'show', 'other')"},
  };
  for (const auto& c : cases) {
    // Each case gets its own parser, so nothing left by a failed parse can reach the next one.
    Cli cli;
    const Outcome o = run_parser([&] { cli.parse(c.args); });
    EXPECT_EQ(o.exit_code, 2) << c.message;
    EXPECT_NE(o.err.find("usage: tool"), std::string::npos) << o.err;
    // The colon before and the newline after pin the whole message, while the program name in
    // front of it stays open.
    EXPECT_NE(o.err.find(": error: " + c.message + "\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST(ArgumentParser, HelpAndVersionActWhenRead) {
  Cli cli;
  // Help wins over a missing required option and over a later bad value.
  Outcome o = run_parser([&] { cli.parse({"show", "-h", "--erase-size", "bad"}); });
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_NE(o.out.find("usage: tool show"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  --path PATH           Path to show\n"), std::string::npos) << o.out;
  // Hidden only means left out of the help: an earlier test sets this option through "--max".
  EXPECT_EQ(o.out.find("--max-full-process-retry-times"), std::string::npos) << "hidden option shown";
  // A bad value read before the help option is still an error.
  o = run_parser([&] { cli.parse({"show", "--erase-size", "bad", "--help"}); });
  EXPECT_EQ(o.exit_code, 2);
  o = run_parser([&] { cli.parse({"show", "--version"}); });
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "tool show 1.2.3\n");
  o = run_parser([&] { cli.parse({"--vers"}); });
  EXPECT_EQ(o.out, "tool 1.2.3\n");
  o = run_parser([&] { cli.parse({"--help"}); });
  // Subcommands are listed in the order they were added, not alphabetically.
  EXPECT_NE(o.out.find("task:\n  {show,other}          Task to execute\n    show\n    other\n"), std::string::npos)
      << o.out;
}

}  // namespace
}  // namespace morvik::app
