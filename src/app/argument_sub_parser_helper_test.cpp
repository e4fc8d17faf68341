/*
 * Runs the whole way from record types over generated options to a filled record and its task.
 * Small records cover the cases that matter for options: inherited and redeclared fields,
 * engineer-mode and hidden fields, optional values, flags and time units. Most tests go through
 * Fixture, which registers two subcommands and hands each parse result to the helper; tests that
 * need another record or a broken setup build their own parser and helper. A command-line mistake
 * shows as exit code 2, while a value the record refuses or misuse of the helper shows as an
 * exception.
 */
#include "app/argument_sub_parser_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "record/multi_parent_record.h"
#include "testing/help_text.h"
#include "testing/log_capture.h"

namespace morvik::app {
namespace {
// Stands in a block of its own because the EnumTraits specialisation has to be outside morvik::app
// and must come before the records that use Where.
enum class Where { RAM, RRAM };
}  // namespace
}  // namespace morvik::app

// Each member has a name and a text. Logs show the name, as in "Where.RAM", the command line takes
// the text "ram", and error messages use the type name "Where".
template <>
struct morvik::EnumTraits<morvik::app::Where> {
  static constexpr std::string_view name = "Where";
  static constexpr std::array members{
      EnumMember<app::Where>{app::Where::RAM, "RAM", "ram"},
      EnumMember<app::Where>{app::Where::RRAM, "RRAM", "rram"},
  };
};

namespace morvik::app {
namespace {

using record::RecordBuilder;
using record::RecordType;
using ::testing::HasSubstr;
using ::testing::Not;

// Two option groups and a task record over both, which declares one inherited field again.
struct Link {
  std::string serial;
  // The initialiser doubles as the option's default: the builder call names none, yet the log test
  // expects default=115200.
  std::int64_t init_baud = 115200;
  bool fast = false;
  Where mode = Where::RAM;
  double timeout = 10.0;
  // The type is built on the first call and then stays at one address. The helper relies on this,
  // since it stores a pointer to it.
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Link>("Link")
                                    .field("serial", &Link::serial, record::required, "Serial port")
                                    .field("init_baud", &Link::init_baud, "Initial rate", record::engineer_mode)
                                    .field("fast", &Link::fast, "Go fast")
                                    .field("mode", &Link::mode, "Mode (ram, rram)", record::engineer_mode)
                                    .field("timeout", &Link::timeout, "Timeout")
                                    .build();
    return t;
  }
};
struct Extra {
  // True by default, so its flag is --no-skip-ff, the counterpart of fast in Link, which gives
  // --fast.
  bool skip_ff = true;
  std::string note = "none";
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Extra>("Extra")
                                    .field("skip_ff", &Extra::skip_ff, "Skip 0xFF", record::engineer_mode)
                                    .field("note", &Extra::note, "Note")
                                    .build();
    return t;
  }
};
struct Job : Link, Extra {
  std::string path;
  // Narrower than the 64 bits the parser reads, so some numbers parse and are refused only when
  // the record is built.
  std::uint32_t address = 0;
  // Gives the inherited field another default for this record. Declaring timeout again in the
  // builder also replaces its help text, and the log test expects default=5.0, not Link's 10.0.
  Job() { timeout = 5.0; }
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Job>("Job")
                                    .parents<Link, Extra>()
                                    .field("path", &Job::path, record::required, "File")
                                    .field("address", &Job::address, record::required, "Address")
                                    .field("timeout", &Job::timeout, "Timeout for the job")
                                    .build();
    return t;
  }
};
// Carries the required mark and the description in a FieldArgs, the other way to declare a field
// beside passing record::required.
record::FieldArgs path_args() {
  record::FieldArgs a;
  a.required = true;
  a.description = "Path";
  return a;
}

// An archive-style record: fields declared through the multi-parent base, one of them hidden.
struct Shown : record::MultiPydanticInheritBase {
  std::string qvr_path;
  std::string secret = "kept";
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Shown>("Shown")
                                    .parents<record::MultiPydanticInheritBase>()
                                    .field("qvr_path", &Shown::qvr_path, record::Field(path_args()))
                                    .field("secret", &Shown::secret, record::HideField())
                                    .build();
    return t;
  }
};
struct NoDefaultFlag {
  // The initialiser does not count here: record::required leaves the field without a default, and
  // that makes registration throw.
  bool on = false;
  static const RecordType& type() {
    static const RecordType t =
        RecordBuilder<NoDefaultFlag>("NoDefaultFlag").field("on", &NoDefaultFlag::on, record::required, "On").build();
    return t;
  }
};

// A field whose default is "no value" is required like a field without default.
struct Limits {
  std::optional<std::int64_t> limit;
  // Holds a value, so unlike limit it has a default of 7 and its option may be left out.
  std::optional<std::int64_t> spare = 7;
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Limits>("Limits")
                                    .field("limit", &Limits::limit, "Limit")
                                    .field("spare", &Limits::spare, "Spare")
                                    .build();
    return t;
  }
};
// Only has to be constructible from its record so that the subcommand can be registered. No test
// runs it.
struct LimitsTask {
  explicit LimitsTask(const Limits&) {}
  void run() {}
};

// A task that keeps what it was given.
struct JobTask {
  explicit JobTask(Job& ctx) : ctx(ctx) {}
  void run() { ++runs; }
  // A reference, not a copy: the record a task was made from has to live as long as the task.
  Job& ctx;
  // Static because the task object is created inside make, where the test cannot reach it. A test
  // has to reset it before counting.
  static inline int runs = 0;
};
struct ShownTask {
  explicit ShownTask(const Shown&) {}
  void run() {}
};

struct FlagTask {
  explicit FlagTask(const NoDefaultFlag&) {}
  void run() {}
};

struct Outcome {
  // Stays -1 only when both the parser and the helper took the arguments, because other failures
  // are rethrown and give no Outcome.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The main parser, a global option set and the helper with the two subcommands.
struct Fixture {
  // Declared first so that it is destroyed last, as the subcommand parsers are given a pointer to
  // it.
  OptionSet globals;
  ArgumentParser parser{"tool", "Tool"};
  ArgumentSubParserHelper helper;
  explicit Fixture(bool engineer = false) {
    globals.add_option(OptionDef::valued({"--log-compress"}, "log_compress", convert_text()).with_default(std::string("zstd")));
    // Has to come before the two registrations, which assert that a SubParsers is set.
    helper.set_sub_parser(parser.add_subparsers("task", "Task to execute", "cmd_task_name"));
    helper.add_subcommand_class<Job, JobTask>("job", "JobTask", engineer, {"", {&globals}});
    helper.add_subcommand_class<Shown, ShownTask>("show", "ShownTask", engineer, {"", {&globals}});
  }
  Outcome parse(const std::vector<std::string>& args) {
    Outcome o;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Other exceptions are held back until both captures have ended. Leaving at once would keep
    // the streams captured, and the next capture would fail.
    std::exception_ptr failure;
    try {
      helper.set_parsed_args(parser.parse_args(args));
    } catch (const error::SystemExit& e) {
      o.exit_code = e.code;
    } catch (...) {
      failure = std::current_exception();
    }
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    if (failure) std::rethrow_exception(failure);
    return o;
  }
};

TEST(ArgumentSubParserHelper, OptionsFollowTheFieldOrderWithTheirTextsAndDefaults) {
  // Must exist before the Fixture, whose constructor registers the options and so writes the lines
  // checked below.
  testing::ScopedLogCapture logs("argument_sub_parser_helper");
  Fixture f(true);
  const Outcome o = f.parse({"job", "--help"});
  EXPECT_EQ(o.exit_code, 0);
  // Global options come first, then those of Extra before those of Link, although Job names Link
  // first, then Job's own. The redeclared timeout keeps its place among Link's fields.
  EXPECT_EQ(testing::listed_options(o.out),
            (std::vector<std::string>{"--log-compress", "--no-skip-ff", "--note", "--serial", "--init-baud", "--fast",
                                      "--mode", "--timeout", "--path", "--address"}));
  // Help texts start at column 24: two spaces, "--timeout TIMEOUT" with 17 characters, then five
  // spaces of padding.
  EXPECT_THAT(o.out, HasSubstr("  --timeout TIMEOUT     Timeout for the job\n"));
  EXPECT_THAT(o.out, HasSubstr("  --mode MODE           Mode (ram, rram)\n"));
  EXPECT_THAT(o.out, HasSubstr("  --no-skip-ff          Skip 0xFF\n"));
  // Required options stand in the usage line without brackets.
  EXPECT_THAT(o.out, HasSubstr("] --serial SERIAL"));
  EXPECT_THAT(o.out, Not(HasSubstr("[--path")));
  EXPECT_THAT(o.out, HasSubstr("[--timeout TIMEOUT]"));
  const auto lines = logs.handler->messages();
  // The log uses the formatted name without dashes, so init_baud appears as init-baud.
  for (const std::string expected : {"Adding arg: serial required", "Adding arg: init-baud default=115200",
                                     "Adding arg: mode default=Where.RAM", "Adding arg: timeout default=5.0",
                                     "Adding arg: note default=none", "Adding arg: address required"}) {
    EXPECT_THAT(lines, ::testing::Contains(expected));
  }
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr("fast"))) << "flags log nothing";
}

TEST(ArgumentSubParserHelper, EngineerModeFieldsAreHiddenButAccepted) {
  Fixture f(false);
  Outcome o = f.parse({"job", "-h"});
  // Compared with engineer mode, --no-skip-ff, --init-baud and --mode are gone, the three fields
  // marked record::engineer_mode.
  EXPECT_EQ(testing::listed_options(o.out),
            (std::vector<std::string>{"--log-compress", "--note", "--serial", "--fast", "--timeout", "--path", "--address"}));
  EXPECT_THAT(o.out, Not(HasSubstr("--mode")));
  o = f.parse({"job", "--serial", "s", "--path", "p", "--address", "1", "--mode", "rram", "--init-baud", "9600", "--no-skip-ff"});
  // Stops here on a usage error, because the helper would then have no parsed arguments and
  // building the record would throw.
  ASSERT_EQ(o.exit_code, -1) << o.err;
  const record::AnyRecord context = f.helper.get_subcommand_context();
  const Job& job = context.as<Job>();
  EXPECT_EQ(job.mode, Where::RRAM);
  EXPECT_EQ(job.init_baud, 9600);
  EXPECT_FALSE(job.skip_ff);
}

TEST(ArgumentSubParserHelper, RecordIsBuiltFromTheParseResult) {
  Fixture f;
  // The address is read as hexadecimal and must come out as 2183168. "2" is enough for the real
  // field timeout, which becomes 2.0.
  const Outcome o = f.parse({"job", "--serial", "/dev/ttyS1", "--path", "a.bin", "--address", "0x215000", "--fast",
                             "--timeout", "2", "--log-compress", "none"});
  ASSERT_EQ(o.exit_code, -1) << o.err;
  EXPECT_EQ(f.helper.subcommand(), "job");
  record::AnyRecord context = f.helper.get_subcommand_context();
  const Job& job = context.as<Job>();
  EXPECT_EQ(job.serial, "/dev/ttyS1");
  EXPECT_EQ(job.address, 2183168u);
  EXPECT_TRUE(job.fast);
  // Not given on the command line, so this and the note and mode below show that defaults reach
  // the record.
  EXPECT_TRUE(job.skip_ff);
  EXPECT_DOUBLE_EQ(job.timeout, 2.0);
  EXPECT_EQ(job.note, "none");
  EXPECT_EQ(job.mode, Where::RAM);
  // The global option and the subcommand entry are no fields: the record has exactly its own.
  EXPECT_EQ(record::dump(job).size(), Job::type().fields().size());
  const TaskType& task = f.helper.get_subcommand_task_type();
  EXPECT_EQ(task.name, "JobTask");
  JobTask::runs = 0;
  // Goes through the stored factory, which shows that the task type registered with the subcommand
  // fits the record built from the arguments.
  task.make(context)->run();
  EXPECT_EQ(JobTask::runs, 1);
}

TEST(ArgumentSubParserHelper, ValuesTheFieldCannotHoldAreValueErrors) {
  Fixture f;
  // Parses as an integer, but the field is 32 bits unsigned.
  ASSERT_EQ(f.parse({"job", "--serial", "s", "--path", "p", "--address", "-1"}).exit_code, -1);
  // The parser has already accepted the number, so the refusal comes as an exception from validate
  // and not as exit code 2.
  EXPECT_THROW(f.helper.get_subcommand_context(), error::ValueError);
}

TEST(ArgumentSubParserHelper, EnumerationsTakeTextValuesOnly) {
  Fixture f(true);
  // "RAM" is the member's name, while its text is "ram". The refusal shows that names are not
  // taken and that case counts.
  const Outcome o = f.parse({"job", "--serial", "s", "--path", "p", "--address", "1", "--mode", "RAM"});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_THAT(o.err, HasSubstr("argument --mode: invalid Where value: 'RAM'"));
}

TEST(ArgumentSubParserHelper, HiddenFieldsGetNoOptionAndKeepTheirDefault) {
  Fixture f;
  // With no option for the hidden field, both --secret and its value stay unread and are reported
  // together.
  Outcome o = f.parse({"show", "--qvr-path", "a.qvr", "--secret", "x"});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_THAT(o.err, HasSubstr("unrecognized arguments: --secret x"));
  o = f.parse({"show", "--qvr-path", "a.qvr"});
  ASSERT_EQ(o.exit_code, -1) << o.err;
  EXPECT_EQ(f.helper.get_subcommand_context().as<Shown>().qvr_path, "a.qvr");
}

TEST(ArgumentSubParserHelper, OptionalFieldWithoutValueIsRequired) {
  ArgumentParser parser("tool");
  ArgumentSubParserHelper helper;
  helper.set_sub_parser(parser.add_subparsers("task", "", "cmd_task_name"));
  helper.add_subcommand_class<Limits, LimitsTask>("limits", "LimitsTask");
  ::testing::internal::CaptureStderr();
  // The parser stops before the helper is given anything, so the same helper can take the good
  // result below.
  EXPECT_THROW(parser.parse_args({"limits"}), error::SystemExit);
  // The newline right after --limit proves that spare is not listed as required.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("the following arguments are required: --limit\n"));
  helper.set_parsed_args(parser.parse_args({"limits", "--limit", "0x20"}));
  const record::AnyRecord context = helper.get_subcommand_context();
  // 0x20 is 2*16 = 32, so an optional integer field takes the same number forms as a plain one.
  EXPECT_EQ(context.as<Limits>().limit, 32);
  EXPECT_EQ(context.as<Limits>().spare, 7);
}

TEST(ArgumentSubParserHelper, MisuseAndMissingSubcommand) {
  {
    ArgumentSubParserHelper helper;
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // template arguments.
    EXPECT_THROW((helper.add_subcommand_class<Job, JobTask>("job", "JobTask")), error::AssertionFailure);
    try {
      helper.get_subcommand_context();
      // Reached only if nothing was thrown. Without it the test would pass when the error is
      // missing.
      ADD_FAILURE();
    } catch (const error::ValueError& e) {
      EXPECT_STREQ(e.what(), "Parsed args not set, call set_parsed_args first");
    }
    ParsedArgs empty;
    try {
      helper.set_parsed_args(empty);
      ADD_FAILURE();
    } catch (const error::ValueError& e) {
      // The two spaces are the empty field name between them: it is filled by set_sub_parser,
      // which was not called here.
      EXPECT_STREQ(e.what(), "Subcommand name field  not found in parsed args");
    }
  }
  {
    OptionSet none;
    ArgumentParser parser("tool");
    ArgumentSubParserHelper helper;
    helper.set_sub_parser(parser.add_subparsers("task", "", "cmd_task_name"));
    try {
      // The error comes during registration, before a command line is parsed, so a bad record type
      // shows up on any start.
      helper.add_subcommand_class<NoDefaultFlag, FlagTask>("x", "X");
      ADD_FAILURE();
    } catch (const error::ValueError& e) {
      EXPECT_STREQ(e.what(), "Bool field on must have default");
    }
  }
  Fixture f;
  try {
    // The parser accepts an empty command line. It is the helper that throws, and Fixture::parse
    // passes the exception on.
    f.parse({});
    ADD_FAILURE();
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "Subcommand None not found in context map");
  }
  ASSERT_TRUE(f.helper.parsed_args().has_value());  // kept although the check failed
  // Gets past the check for parsed arguments, which are stored, and fails because no subcommand
  // was chosen.
  EXPECT_THROW(f.helper.get_subcommand_task_type(), error::ValueError);
}

// Time fields in each unit, whole and real, beside a real that holds no time.
struct Waits {
  std::int64_t pause_s = 0;
  std::int64_t pause_ms = 0;
  std::int64_t pause_us = 0;
  double limit_s = 1.0;
  double limit_ms = 1.0;
  // Declared without a time unit, so it shows that the clock check is tied to the unit and not to
  // the type double.
  double ratio = 1.0;
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Waits>("Waits")
                                    .field("pause_s", &Waits::pause_s, "Pause in seconds", record::in_seconds)
                                    .field("pause_ms", &Waits::pause_ms, "Pause in ms", record::in_milliseconds)
                                    .field("pause_us", &Waits::pause_us, "Pause in us", record::in_microseconds)
                                    .field("limit_s", &Waits::limit_s, "Limit in seconds", record::in_seconds)
                                    .field("limit_ms", &Waits::limit_ms, "Limit in ms", record::in_milliseconds)
                                    .field("ratio", &Waits::ratio, "Ratio")
                                    .build();
    return t;
  }
};
struct WaitsTask {
  explicit WaitsTask(const Waits&) {}
  void run() {}
};

TEST(ArgumentSubParserHelper, TimeFieldsRefuseWhatTheClockCannotCount) {
  // The clock counts 2^63 - 1 ns: 9223372036.854775807 s.
  struct Row {
    const char* option;
    const char* value;
    bool accepted;
    // Used only in the message of refused rows, so it is empty where an accepted row has no use
    // for it.
    const char* type_name;
  };
  // Rows stand on both sides of the limit in their unit. In ms it is 9223372036854.775807, so
  // 9223372036854 fits and 9223372036855 does not. The row with INT64_MAX milliseconds would
  // overflow in nanoseconds, so its refusal shows that the check does not wrap.
  const std::vector<Row> rows = {
      {"--pause-s", "0", true, "int"},
      {"--pause-s", "9223372036", true, "int"},
      {"--pause-s", "9223372037", false, "int"},
      {"--pause-s", "-9223372037", false, "int"},
      {"--pause-ms", "9223372036854", true, "int"},
      {"--pause-ms", "9223372036855", false, "int"},
      {"--pause-ms", "9223372036854775807", false, "int"},
      {"--pause-us", "9223372036854775", true, "int"},
      {"--pause-us", "9223372036854776", false, "int"},
      {"--limit-s", "0", true, "float"},
      {"--limit-s", "-2.5", true, "float"},
      {"--limit-s", "9223372036.85", true, "float"},
      {"--limit-s", "9223372036.86", false, "float"},
      {"--limit-s", "nan", false, "float"},
      {"--limit-s", "inf", false, "float"},
      {"--limit-s", "-infinity", false, "float"},
      {"--limit-ms", "9223372036854", true, "float"},
      {"--limit-ms", "9223372036855", false, "float"},
      {"--limit-ms", "NaN", false, "float"},
      {"--ratio", "nan", true, ""},  // no time: left as it was
      {"--ratio", "1e300", true, ""},
  };
  for (const auto& r : rows) {
    // Names the option and value in a failure, as all rows share the same checks.
    SCOPED_TRACE(std::string(r.option) + " " + r.value);
    ArgumentParser parser{"tool"};
    ArgumentSubParserHelper helper;
    helper.set_sub_parser(parser.add_subparsers("task", "Task to execute", "cmd_task_name"));
    helper.add_subcommand_class<Waits, WaitsTask>("wait", "WaitsTask", false);
    ::testing::internal::CaptureStderr();
    int code = -1;
    try {
      // Joined with "=" so that values starting with a dash, such as -infinity, are not mistaken
      // for options. The result is not passed to the helper, because the time check already runs
      // during parsing.
      parser.parse_args({"wait", std::string(r.option) + "=" + r.value});
    } catch (const error::SystemExit& e) {
      code = e.code;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (r.accepted) {
      // Accepted means only that the parser did not exit. The converted value itself is not
      // compared.
      EXPECT_EQ(code, -1) << err;
    } else {
      EXPECT_EQ(code, 2);
      EXPECT_THAT(err, HasSubstr(fmt::format("argument {}: invalid {} value: '{}' (not a time the clock can count)",
                                             r.option, r.type_name, r.value)));
    }
  }
}

}  // namespace
}  // namespace morvik::app
