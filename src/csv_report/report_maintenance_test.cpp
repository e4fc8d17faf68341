/*
 * Runs the maintenance calls on real files in a temporary folder and checks results, printed text
 * and file contents. The fixture makes that folder the working directory, so the relative report
 * paths land inside it. The table-driven tests reuse one report path, so every case first removes
 * what the case before it left. KeptReport is the registered type they work on; a second type,
 * left unregistered, shows the failure path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "csv_report/csv_report_helper.h"
#include "testing/temp_dir.h"

namespace morvik::csv_report {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Both columns are optional text, so the file contents in the tables can be written out by hand.
struct KeptReport {
  std::optional<std::string> timestamp;
  std::optional<std::string> serial;
  static const record::RecordType& type() {
    static const record::RecordType t = record::RecordBuilder<KeptReport>("KeptReport")
                                             .field("timestamp", &KeptReport::timestamp)
                                             .field("serial", &KeptReport::serial)
                                             .build();
    // Runs once, after t is built, because the registry is keyed by the address of t. The comma
    // expression turns the registration call into a value that can initialise a static.
    static const bool registered = (register_report_file(&t, "kept"), true);
    return (void)registered, t;
  }
};

// Relative on purpose: it resolves against the fixture's working directory and is also the text
// expected in messages.
const fs::path KEPT = "logs/csv_report/kept.csv";
const std::string HEADER = "timestamp,serial\r\n";

// The member order matters: cwd needs dir's path when it is built, and it is destroyed first, so
// the working directory is released before the temporary folder goes.
class ReportMaintenanceTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedCwd cwd{dir.path()};
  void SetUp() override { fs::create_directories("logs/csv_report"); }

  // Finds backups by the marker in their names, because the time stamp in a name is not known
  // beforehand.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator("logs/csv_report")) {
      if (e.path().filename().string().find("_backup_") != std::string::npos) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(ReportMaintenanceTest, ValidateAndFixHeadersPrintsAndReports) {
  struct Case {
    std::string name;
    std::optional<std::string> existing;  // nothing: no file
    bool force_backup;
    bool want_result;
    std::vector<std::string> want_lines;  // "<backup>" stands for the backup path
    bool want_backup;
  };
  const std::string rows = "t1,COM1\r\n";
  // Forcing changes the outcome only for a file with a readable header. The empty file and the one
  // with an empty first line are forced too, yet they return false and stay as they are. The same
  // columns in another order count as a mismatch.
  const std::vector<Case> cases = {
      {"matching", HEADER + rows, false, false, {"[CSV Report] Headers already match for KeptReport"}, false},
      {"matching, forced",
       HEADER + rows,
       true,
       true,
       {"[CSV Report] Headers backed up. Original file backed up to: <backup>"},
       true},
      {"mismatch",
       "serial,timestamp\r\n" + rows,
       false,
       true,
       {"[CSV Report] Headers updated. Original file backed up to: <backup>",
        "[CSV Report] Expected headers: ['timestamp', 'serial']",
        "[CSV Report] Existing headers: ['serial', 'timestamp']"},
       true},
      {"one column more",
       "timestamp,serial,result\r\n" + rows,
       false,
       true,
       {"[CSV Report] Headers updated. Original file backed up to: <backup>",
        "[CSV Report] Expected headers: ['timestamp', 'serial']",
        "[CSV Report] Existing headers: ['timestamp', 'serial', 'result']"},
       true},
      {"missing", std::nullopt, false, false, {"[CSV Report] File logs/csv_report/kept.csv does not exist or is empty"},
       false},
      {"empty", "", true, false, {"[CSV Report] File logs/csv_report/kept.csv does not exist or is empty"}, false},
      {"empty first line",
       "\r\n" + HEADER,
       true,
       false,
       {"[CSV Report] Could not read headers from logs/csv_report/kept.csv"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A backup left by an earlier case would upset the count of backups below.
    for (const auto& b : backups()) fs::remove(b);
    fs::remove(KEPT);
    if (c.existing) write_file(KEPT, *c.existing);

    ::testing::internal::CaptureStdout();
    const bool result = CsvReportHelper::validate_and_fix_headers(KeptReport::type(), c.force_backup);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.want_result);

    const auto made = backups();
    // ASSERT rather than EXPECT, since made[0] is used below and must exist.
    ASSERT_EQ(made.size(), c.want_backup ? 1u : 0u);
    std::string want;
    for (std::string line : c.want_lines) {
      // The backup's name holds the time of the call, so the expected line is completed
      // afterwards; 8 is the length of the placeholder.
      if (const auto at = line.find("<backup>"); at != std::string::npos) line.replace(at, 8, made[0].string());
      want += line + "\n";
    }
    EXPECT_EQ(out, want);
    if (c.want_backup) {
      // Eight digits and six digits follow the marker, as in kept_backup_20250304_050607.csv.
      EXPECT_TRUE(std::regex_match(made[0].filename().string(), std::regex(R"(kept_backup_\d{8}_\d{6}\.csv)")));
      EXPECT_EQ(read_file(made[0]), *c.existing);
      EXPECT_EQ(read_file(KEPT), HEADER);  // a fresh file with the header row alone
    } else if (c.existing) {
      EXPECT_EQ(read_file(KEPT), *c.existing);
    } else {
      EXPECT_FALSE(fs::exists(KEPT));
    }
  }
}

TEST_F(ReportMaintenanceTest, ReadCsvAsDicts) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::vector<CsvDictRow> want;
  };
  // The quoted row shows that a comma and a line break inside quotes stay in the cell. A line with
  // just a comma is a row of two empty cells and is kept, while a line with nothing on it is
  // skipped.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {}},
      {"empty", "", {}},
      {"header alone", HEADER, {}},
      {"two rows",
       HEADER + "t1,COM1\r\n\"t,2\",\"multi\r\nline\"\r\n",
       {{{{"timestamp", "t1"}, {"serial", "COM1"}}, {}}, {{{"timestamp", "t,2"}, {"serial", "multi\r\nline"}}, {}}}},
      {"blank lines skipped, empty cells kept", HEADER + "\r\n,\r\n\r\n", {{{{"timestamp", ""}, {"serial", ""}}, {}}}},
      {"short and long rows",
       HEADER + "only\r\na,b,c,d\r\n",
       {{{{"timestamp", "only"}}, {}}, {{{"timestamp", "a"}, {"serial", "b"}}, {"c", "d"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(KEPT);
    if (c.content) write_file(KEPT, *c.content);
    EXPECT_EQ(CsvReportHelper::read_csv_as_dicts(KeptReport::type()), c.want);
  }

  // In UTF-8 the byte E9 opens a three-byte sequence, but a comma follows it, so the text is
  // invalid.
  write_file(KEPT, HEADER + "caf\xE9,x\r\n");
  EXPECT_THROW(CsvReportHelper::read_csv_as_dicts(KeptReport::type()), error::ValueError);

  // A folder in the report's place opens but cannot be read: the read's own errno, as OsError.
  fs::remove(KEPT);
  fs::create_directory(KEPT);
  try {
    CsvReportHelper::read_csv_as_dicts(KeptReport::type());
    // Without this the test would pass silently if no exception came.
    ADD_FAILURE() << "read a folder";
  } catch (const error::OsError& e) {
    // 21 is EISDIR on Linux, so the expected text is tied to that platform.
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: 'logs/csv_report/kept.csv'");
  }
}

TEST_F(ReportMaintenanceTest, ClearFileAndRegisteredModels) {
  write_file(KEPT, HEADER);
  CsvReportHelper::clear_file(KeptReport::type());
  EXPECT_FALSE(fs::exists(KEPT));
  CsvReportHelper::clear_file(KeptReport::type());  // a missing file is no error

  // The map's keys are addresses of record tables, which is why the lookup needs the very object
  // that type() returns.
  auto models = CsvReportHelper::get_registered_models();
  EXPECT_EQ(models.at(&KeptReport::type()), "kept.csv");
  models.clear();  // a copy: the registry keeps its entries
  EXPECT_EQ(CsvReportHelper::get_registered_models().at(&KeptReport::type()), "kept.csv");

  // Has a record table but never calls register_report_file, so no file name can be found for it
  // and all three operations must refuse it.
  struct Unlisted {
    std::optional<std::string> z;
    static const record::RecordType& type() {
      static const record::RecordType t = record::RecordBuilder<Unlisted>("Unlisted").field("z", &Unlisted::z).build();
      return t;
    }
  };
  EXPECT_THROW(CsvReportHelper::clear_file(Unlisted::type()), error::AssertionFailure);
  EXPECT_THROW(CsvReportHelper::read_csv_as_dicts(Unlisted::type()), error::AssertionFailure);
  EXPECT_THROW(CsvReportHelper::validate_and_fix_headers(Unlisted::type()), error::AssertionFailure);
}

}  // namespace
}  // namespace morvik::csv_report
