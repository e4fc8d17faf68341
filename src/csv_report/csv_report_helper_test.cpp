#include "csv_report/csv_report_helper.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "csv_report/csv_format.h"
#include "error/plain_errors.h"
#include "lib/interrupt.h"
#include "testing/blocked_call.h"
#include "testing/child_step.h"
#include "testing/file_size_limit.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace morvik::csv_report {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

record::DateTime local_time(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(us);
}

// A report with one column of each kind of value.
struct SampleReport {
  std::optional<std::string> text;
  std::optional<std::int64_t> count;
  std::optional<lib::Number> ratio;
  std::optional<record::DateTime> when;
  static const record::RecordType& type() {
    static const record::RecordType t = record::RecordBuilder<SampleReport>("SampleReport")
                                             .field("text", &SampleReport::text)
                                             .field("count", &SampleReport::count)
                                             .field("ratio", &SampleReport::ratio)
                                             .field("when", &SampleReport::when)
                                             .build();
    static const bool registered = (register_report_file(&t, "sample"), true);
    return (void)registered, t;
  }
};

// Another layout registered under the same file name.
struct OtherReport {
  std::string name = "other";
  static const record::RecordType& type() {
    static const record::RecordType t =
        record::RecordBuilder<OtherReport>("OtherReport").field("name", &OtherReport::name).build();
    static const bool registered = (register_report_file(&t, "sample.csv"), true);
    return (void)registered, t;
  }
};

// A report with its own derived column.
struct DerivedReport : CsvReportAutoCalculate {
  std::optional<std::int64_t> a;
  std::optional<std::int64_t> doubled;
  int calls = 0;
  void update_before_save() override {
    ++calls;
    if (a) doubled = *a * 2;
  }
  static const record::RecordType& type() {
    static const record::RecordType t = record::RecordBuilder<DerivedReport>("DerivedReport")
                                             .field("a", &DerivedReport::a)
                                             .field("doubled", &DerivedReport::doubled)
                                             .build();
    static const bool registered = (register_report_file(&t, "derived"), true);
    return (void)registered, t;
  }
};

struct NeverRegistered {
  std::optional<std::string> x;
  static const record::RecordType& type() {
    static const record::RecordType t =
        record::RecordBuilder<NeverRegistered>("NeverRegistered").field("x", &NeverRegistered::x).build();
    return t;
  }
};

// Inherits type() from a registered report but is a type of its own.
struct SampleSubReport : SampleReport {};

const std::string SAMPLE_HEADER = "text,count,ratio,when\r\n";

class CsvReportTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedCwd cwd{dir.path()};
  const fs::path sample_path = fs::path("logs/csv_report/sample.csv");

  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    if (!fs::exists("logs/csv_report")) return out;
    for (const auto& e : fs::directory_iterator("logs/csv_report")) {
      if (e.path().filename().string().find("_backup_") != std::string::npos) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(CsvReportTest, GoldenFileHoldsEveryKindOfCell) {
  struct Row {
    SampleReport report;
    std::string line;
  };
  const std::vector<Row> rows = {
      {{std::string("plain"), 42, lib::Number(12.0), local_time(2025, 3, 4, 5, 6, 7)},
       "plain,42,12.0,2025-03-04T05:06:07\r\n"},
      {{std::string("a,b"), -5, lib::Number(0.0), local_time(2025, 3, 4, 5, 6, 7, 89000)},
       "\"a,b\",-5,0.0,2025-03-04T05:06:07.089000\r\n"},
      {{std::string("say \"hi\""), 0, lib::Number(0), std::nullopt}, "\"say \"\"hi\"\"\",0,0,\r\n"},
      {{std::string("two\nlines"), std::nullopt, lib::Number(1e-05), std::nullopt},
       "\"two\nlines\",,1e-05,\r\n"},
      {{std::string("cr\rhere"), std::nullopt, lib::Number(1000.0 / 3.0), std::nullopt},
       "\"cr\rhere\",,333.3333333333333,\r\n"},
      {{std::nullopt, std::nullopt, lib::Number(2.5e16), local_time(1999, 12, 31, 23, 59, 59, 1)},
       ",,2.5e+16,1999-12-31T23:59:59.000001\r\n"},
      {{std::string(""), std::nullopt, std::nullopt, std::nullopt}, ",,,\r\n"},
      {{std::string("ünïcödé ✓"), 9007199254740993, lib::Number(1e16), std::nullopt},
       "ünïcödé ✓,9007199254740993,1e+16,\r\n"},
  };
  std::string want = SAMPLE_HEADER;
  for (auto row : rows) {
    CsvReportHelper::append(row.report);
    want += row.line;
  }
  EXPECT_EQ(read_file(sample_path), want);
  EXPECT_TRUE(backups().empty());
}

TEST_F(CsvReportTest, ExistingFileIsKeptOrBackedUpByItsHeaderRow) {
  struct Case {
    std::string name;
    std::string existing;  // content before the append
    bool backup;
    std::vector<std::string> debug_lines;
  };
  const std::string old_rows = "x,1,2.0,\r\n";
  const std::vector<Case> cases = {
      {"empty file", "", false, {}},
      {"same header", SAMPLE_HEADER + old_rows, false, {}},
      {"header alone without line end", "text,count,ratio,when", false, {}},
      {"other order",
       "count,text,ratio,when\r\n" + old_rows,
       true,
       {"Expected headers: ['text', 'count', 'ratio', 'when']",
        "Existing headers: ['count', 'text', 'ratio', 'when']"}},
      {"letter case", "text,Count,ratio,when\r\n", true, {"Expected headers: ", "Existing headers: ['text', 'Count'"}},
      {"one column less", "text,count,ratio\r\n", true, {"Expected headers: ", "Existing headers: "}},
      {"one empty column more", "text,count,ratio,when,\r\n", true, {"Expected headers: ", "Existing headers: "}},
      {"byte-order mark",
       "\xEF\xBB\xBFtext,count,ratio\r\n" + old_rows,
       true,
       {"Expected headers: ", "Existing headers: ['\\ufefftext', 'count', 'ratio']"}},
      // Read no further than the expected header row: a longer first row cannot match.
      {"one column more", "text,count,ratio,when,extra\r\n", true, {}},
      {"first line far longer than the header",
       "text,count,ratio,when" + std::string(1 << 20, 'x') + "\r\n" + old_rows, true, {}},
      {"empty first line", "\r\n" + SAMPLE_HEADER + old_rows, true, {}},
      {"invalid UTF-8 header", "te\xFFxt,count,ratio,when\r\n" + old_rows, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("logs");
    fs::create_directories("logs/csv_report");
    write_file(sample_path, c.existing);
    testing::ScopedLogCapture capture("csv_report.csv_report_helper");

    SampleReport r;
    r.text = "new";
    CsvReportHelper::append(r);

    const auto made = backups();
    const std::vector<std::string> logged = capture.handler->messages();
    if (!c.backup) {
      EXPECT_TRUE(made.empty());
      EXPECT_TRUE(logged.empty());
      // A header row without its line end is ended before the new row.
      const std::string kept = c.existing.empty()            ? SAMPLE_HEADER
                               : c.existing.ends_with("\r\n") ? c.existing
                                                               : c.existing + "\r\n";
      EXPECT_EQ(read_file(sample_path), kept + "new,,,\r\n");
      continue;
    }
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(std::regex_match(made[0].filename().string(), std::regex(R"(sample_backup_\d{8}_\d{6}\.csv)")))
        << made[0];
    EXPECT_EQ(read_file(made[0]), c.existing);  // the old file, unchanged
    EXPECT_EQ(read_file(sample_path), SAMPLE_HEADER + "new,,,\r\n");
    ASSERT_FALSE(logged.empty());
    if (c.debug_lines.empty()) {
      EXPECT_EQ(logged, (std::vector<std::string>{"[CSV Report] Could not read headers. Existing file backed up to: " +
                                                  made[0].string()}));
      continue;
    }
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0], "[CSV Report] Header mismatch detected. Existing file backed up to: " + made[0].string());
    EXPECT_TRUE(logged[1].starts_with("[CSV Report] " + c.debug_lines[0])) << logged[1];
    EXPECT_TRUE(logged[2].starts_with("[CSV Report] " + c.debug_lines[1])) << logged[2];
  }
}

// A report step in a forked child with a few seconds of its own (testing::ChildStep): one that
// blocks (a FIFO, a lock) fails its test within seconds instead of hanging to the ctest limit.
constexpr std::chrono::seconds CHILD_LIMIT{10};

// What an append of a row with this text throws as an OsError in such a child, under a file-size
// limit when one is given; "no error" when it returns.
std::string append_error_in_child(const std::string& text, std::optional<rlim_t> size_limit = std::nullopt) {
  return testing::run_in_child(
      [&] {
        std::optional<testing::FileSizeLimit> limit;
        if (size_limit) limit.emplace(*size_limit);
        SampleReport r;
        r.text = text;
        try {
          CsvReportHelper::append(r);
        } catch (const error::OsError& e) {
          return std::string(e.what());
        }
        return std::string("no error");
      },
      CHILD_LIMIT);
}

// The header row is read up to a bound and never waits: an endless device or a FIFO without a
// writer ends the read as an unreadable header.
TEST_F(CsvReportTest, HeaderReadStopsAtItsBoundAndNeverWaits) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: the path is given as it is
    fs::path path;
    std::size_t max_bytes;
    std::optional<Headers> row;
  };
  const std::vector<Case> cases = {
      {"row ending at the bound", "a,b\r\nc\r\n", "f.csv", 5, Headers{"a", "b"}},
      {"row whose CR is the last byte read", "a,b\r\nc\r\n", "f.csv", 4, Headers{"a", "b"}},
      {"row not ended within the bound", "a,b,c\r\n", "f.csv", 5, std::nullopt},
      {"only row, without a line end", "a,b", "f.csv", 5, Headers{"a", "b"}},
      {"endless device", std::nullopt, "/dev/zero", 23, std::nullopt},
      {"FIFO without a writer", std::nullopt, "fifo.csv", 23, std::nullopt},
  };
  ASSERT_EQ(::mkfifo("fifo.csv", 0644), 0);
  const auto text_of = [](const std::optional<Headers>& row) {
    return row ? csv_format::list_text(*row) : std::string("none");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) write_file(c.path, *c.content);
    testing::ChildStep read([&] { return text_of(CsvReportHelper::read_existing_headers(c.path, c.max_bytes)); },
                            CHILD_LIMIT);
    EXPECT_EQ(read.result(), text_of(c.row));
  }
}

TEST_F(CsvReportTest, ReportThatIsAFifoWithoutAReaderFailsAtOnce) {
  fs::create_directories("logs/csv_report");
  ASSERT_EQ(::mkfifo(sample_path.c_str(), 0644), 0);
  EXPECT_EQ(append_error_in_child("lost"), "[Errno 6] No such device or address: 'logs/csv_report/sample.csv'");
  EXPECT_TRUE(fs::is_fifo(sample_path));
  EXPECT_TRUE(backups().empty());
}

// A reader waiting on the FIFO meets one writer, which gives it the header and the row, then its
// end: the report is opened once, so the reader can meet no end of file before them.
TEST_F(CsvReportTest, ReportThatIsAFifoWithAWaitingReaderGetsTheWholeRowFromOneOpening) {
  fs::create_directories("logs/csv_report");
  ASSERT_EQ(::mkfifo(sample_path.c_str(), 0644), 0);
  // Each closing of a writable opening is one event; openings in between keep two apart.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, sample_path.c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
  testing::ChildStep reader([&] {
    std::ifstream in(sample_path, std::ios::binary);  // waits for a writer
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }, CHILD_LIMIT);
  ASSERT_TRUE(testing::wait_until([&] { return testing::blocked_in(reader.pid(), SYS_openat); },
                                  CHILD_LIMIT));
  testing::ChildStep append([] {
    SampleReport r;
    r.text = "piped";
    r.count = 7;
    CsvReportHelper::append(r);
    return std::string("appended");
  }, CHILD_LIMIT);
  EXPECT_EQ(append.result(), "appended");
  EXPECT_EQ(reader.result(), SAMPLE_HEADER + "piped,7,,\r\n");
  int writable_openings = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* p = events; p < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      writable_openings += (event->mask & IN_CLOSE_WRITE) != 0;
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(writable_openings, 1);
}

// A file-size limit that falls inside the append (as a full disk would) leaves no part of a row:
// the report keeps the length it had, and a report the append was creating is not left behind.
TEST_F(CsvReportTest, AppendCutShortByAFileSizeLimitLeavesTheReportAsItWas) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: no report yet
    std::size_t allowed;                // bytes the limit lets the append add
  };
  const std::string row = SAMPLE_HEADER + "old,1,,\r\n";
  const std::vector<Case> cases = {
      {"inside the row", row, 20},
      {"after the line end that closes a cut row", "text,count,ratio,when\r\nold,1", 4},
      {"inside the header of a new report", std::nullopt, 5},
      {"inside the first row of a new report", std::nullopt, SAMPLE_HEADER.size() + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("logs");
    fs::create_directories("logs/csv_report");
    if (c.before) write_file(sample_path, *c.before);
    const rlim_t limit = (c.before ? c.before->size() : 0) + c.allowed;
    EXPECT_EQ(append_error_in_child(std::string(3000, 'x'), limit),
              "[Errno 27] File too large: 'logs/csv_report/sample.csv'");
    if (c.before) {
      EXPECT_EQ(read_file(sample_path), *c.before);
    } else {
      EXPECT_FALSE(fs::exists(sample_path));
    }
    EXPECT_TRUE(backups().empty());
  }
  // The next append goes on from a whole report.
  SampleReport r;
  r.text = "next";
  CsvReportHelper::append(r);
  EXPECT_EQ(read_file(sample_path), SAMPLE_HEADER + "next,,,\r\n");
}

TEST_F(CsvReportTest, TwoTypesSharingOneFileEachStartItAnew) {
  SampleReport a;
  a.text = "from a";
  CsvReportHelper::append(a);
  OtherReport b;
  CsvReportHelper::append(b);

  EXPECT_EQ(read_file(sample_path), "name\r\nother\r\n");
  const auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(read_file(made[0]), SAMPLE_HEADER + "from a,,,\r\n");
}

TEST_F(CsvReportTest, BackupNameTakenFailsAndLeavesEveryFileAsItWas) {
  // Take every backup name the append could choose in the next seconds, so that the clock
  // cannot move past them.
  fs::create_directories("logs/csv_report");
  const std::string old = "name\r\nother\r\n";
  write_file(sample_path, old);
  std::vector<fs::path> taken;
  const auto now = std::chrono::system_clock::now();
  for (int s = 0; s < 30; ++s) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    taken.push_back(fs::path("logs/csv_report") / (std::string("sample_backup_") + stamp + ".csv"));
    write_file(taken.back(), "earlier backup " + std::to_string(s));
  }

  SampleReport r;
  r.text = "lost";
  EXPECT_THROW(CsvReportHelper::append(r), error::OsError);
  EXPECT_EQ(read_file(sample_path), old);
  for (std::size_t s = 0; s < taken.size(); ++s) EXPECT_EQ(read_file(taken[s]), "earlier backup " + std::to_string(s));

  // The lock was released: the next append of a matching layout goes through.
  OtherReport ok;
  CsvReportHelper::append(ok);
  EXPECT_EQ(read_file(sample_path), old + "other\r\n");
}

TEST_F(CsvReportTest, RegistrationNamesAndUnregisteredTypes) {
  struct Case {
    std::string registered_as;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"report", "report.csv"}, {"report.csv", "report.csv"}, {"report.CSV", "report.CSV.csv"}};
  for (const auto& c : cases) {
    register_report_file(&NeverRegistered::type(), c.registered_as);
    EXPECT_EQ(CsvReportHelper::get_csv_filepath(NeverRegistered::type()), fs::path("logs/csv_report") / c.file);
    EXPECT_EQ(CsvReportHelper::get_registered_models().at(&NeverRegistered::type()), c.file);
  }
  EXPECT_THROW(register_report_file(nullptr, "x"), error::AssertionFailure);

  // A struct that merely inherits a registered report's table is not registered itself.
  SampleSubReport sub;
  try {
    CsvReportHelper::append(sub);
    FAIL();
  } catch (const error::AssertionFailure& e) {
    EXPECT_EQ(std::string(e.what()), "Model class SampleSubReport is not registered with @csv_report_file decorator");
  }
  EXPECT_TRUE(fs::is_directory("logs/csv_report"));  // the folder is made first
  EXPECT_FALSE(fs::exists(sample_path));

  struct Unlisted {
    std::optional<std::int64_t> y;
    static const record::RecordType& type() {
      static const record::RecordType t =
          record::RecordBuilder<Unlisted>("Unlisted").field("y", &Unlisted::y).build();
      return t;
    }
  };
  Unlisted u;
  try {
    CsvReportHelper::append(u);
    FAIL();
  } catch (const error::AssertionFailure& e) {
    EXPECT_EQ(std::string(e.what()), "Model class Unlisted is not registered with @csv_report_file decorator");
  }

  // A record nested in another class is named without its outer class.
  struct Nested {
    std::optional<std::int64_t> z;
    static const record::RecordType& type() {
      static const record::RecordType t =
          record::RecordBuilder<Nested>("SomeOperation.InitContext").field("z", &Nested::z).build();
      return t;
    }
  };
  try {
    CsvReportHelper::get_csv_filepath(Nested::type());
    FAIL();
  } catch (const error::AssertionFailure& e) {
    EXPECT_EQ(std::string(e.what()), "Model class InitContext is not registered with @csv_report_file decorator");
  }
}

TEST_F(CsvReportTest, DerivedColumnsAreFilledBeforeTheRowIsWritten) {
  DerivedReport r;
  r.a = 21;
  CsvReportHelper::append(r);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.doubled, 42);  // the caller's record carries the derived value
  EXPECT_EQ(read_file("logs/csv_report/derived.csv"), "a,doubled\r\n21,42\r\n");
}

TEST_F(CsvReportTest, AppendsFromManyThreadsGiveWholeRowsOnly) {
  constexpr int THREADS = 8;
  constexpr int ROWS = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < ROWS; ++i) {
        if (t % 2 == 0) {
          SampleReport r;
          // A long cell with a line break: an interleaved write would split or merge rows.
          r.text = fmt::format("thread {} row {}\n{}", t, i, std::string(300, static_cast<char>('a' + t)));
          r.count = t * 1000 + i;
          CsvReportHelper::append(r);
        } else {
          DerivedReport r;
          r.a = t * 1000 + i;
          CsvReportHelper::append(r);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto sample_rows = CsvReportHelper::read_csv_as_dicts(SampleReport::type());
  const auto derived_rows = CsvReportHelper::read_csv_as_dicts(DerivedReport::type());
  ASSERT_EQ(sample_rows.size(), static_cast<std::size_t>(THREADS / 2 * ROWS));
  ASSERT_EQ(derived_rows.size(), static_cast<std::size_t>(THREADS / 2 * ROWS));
  std::set<std::string> seen;
  for (const auto& row : sample_rows) {
    ASSERT_TRUE(row.surplus.empty());
    const int count = std::stoi(row.values.at("count"));
    const int t = count / 1000, i = count % 1000;
    EXPECT_EQ(row.values.at("text"),
              fmt::format("thread {} row {}\n{}", t, i, std::string(300, static_cast<char>('a' + t))));
    seen.insert(row.values.at("count"));
  }
  EXPECT_EQ(seen.size(), sample_rows.size());
  for (const auto& row : derived_rows) {
    EXPECT_EQ(std::stoll(row.values.at("doubled")), 2 * std::stoll(row.values.at("a")));
  }
  EXPECT_TRUE(backups().empty());
}

// Runs body(0) .. body(count - 1) in forked children that start together once all of them
// exist, and returns their wait statuses (-1: killed at the deadline); fewer when fork fails.
// fork copies only the calling thread, so a lock held by another thread at that moment would
// stay held in the child for ever: call this when no other thread of the test is running (the
// writer and the logging core start none of their own). A child leaves with _exit, so it runs no
// destructor or test check of its copy of this process.
std::vector<int> run_processes_together(int count, const std::function<void(int)>& body) {
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return {};
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }  // end of file once the parent closes its end
      int code = 0;
      try {
        body(i);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", i, e.what());
        code = 1;
      } catch (...) {
        code = 2;
      }
      ::_exit(code);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // lets every child go at once

  std::vector<int> statuses(pids.size(), -1);
  std::vector<bool> ended(pids.size(), false);
  testing::wait_until(
      [&] {
        bool all = true;
        for (std::size_t k = 0; k < pids.size(); ++k) {
          if (ended[k]) continue;
          if (::waitpid(pids[k], &statuses[k], WNOHANG) == pids[k]) {
            ended[k] = true;
          } else {
            all = false;
          }
        }
        return all;
      },
      std::chrono::seconds(120));
  for (std::size_t k = 0; k < pids.size(); ++k) {
    if (ended[k]) continue;
    ::kill(pids[k], SIGKILL);
    ::waitpid(pids[k], nullptr, 0);
    statuses[k] = -1;
  }
  return statuses;
}

TEST_F(CsvReportTest, ProcessesAppendingAtOnceKeepOneHeaderAndEveryRow) {
  constexpr int PROCESSES = 16;
  constexpr int ROWS = 4;
  // Longer than a stdio buffer, so that a row goes out in several writes and two rows written
  // at once would tear; the line break, comma and quotes must survive whole.
  const auto text_of = [](int child, int row) {
    return fmt::format("child {} row {}, \"{}\"\n{}", child, row, row,
                       std::string(6000, static_cast<char>('a' + child)));
  };
  // The expected line, quoted by hand.
  const auto line_of = [](int child, int row) {
    return fmt::format("\"child {} row {}, \"\"{}\"\"\n{}\",{},,", child, row, row,
                       std::string(6000, static_cast<char>('a' + child)), child * 100 + row);
  };
  struct Case {
    std::string name;
    std::optional<std::string> existing;  // the report before the race; none: no logs folder at all
  };
  const std::vector<Case> cases = {
      {"fresh report", std::nullopt},
      {"header out of date", "text,count\r\nold,1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("logs");
    if (c.existing) {
      fs::create_directories("logs/csv_report");
      write_file(sample_path, *c.existing);
    }

    const std::vector<int> statuses = run_processes_together(PROCESSES, [&](int child) {
      for (int row = 0; row < ROWS; ++row) {
        SampleReport r;
        r.text = text_of(child, row);
        r.count = child * 100 + row;
        CsvReportHelper::append(r);
      }
    });
    ASSERT_EQ(statuses.size(), static_cast<std::size_t>(PROCESSES));
    for (std::size_t k = 0; k < statuses.size(); ++k) {
      EXPECT_TRUE(WIFEXITED(statuses[k]) && WEXITSTATUS(statuses[k]) == 0)
          << "child " << k << " status " << statuses[k];
    }

    // Every line ends in CR LF (the cells hold bare line feeds only).
    const std::string content = read_file(sample_path);
    ASSERT_TRUE(content.ends_with("\r\n"));
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < content.size();) {
      const std::size_t end = content.find("\r\n", at);
      lines.push_back(content.substr(at, end - at));
      at = end + 2;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "text,count,ratio,when");
    std::map<std::string, int> seen;
    for (int child = 0; child < PROCESSES; ++child) {
      for (int row = 0; row < ROWS; ++row) seen[line_of(child, row)] = 0;
    }
    int headers = 0, unknown = 0;
    for (std::size_t k = 1; k < lines.size(); ++k) {
      if (lines[k] == lines.front()) {
        ++headers;
      } else if (auto it = seen.find(lines[k]); it != seen.end()) {
        ++it->second;
      } else {
        ++unknown;
      }
    }
    int missing = 0, repeated = 0;
    for (const auto& [line, times] : seen) {
      missing += times == 0;
      repeated += times > 1;
    }
    EXPECT_EQ(headers, 0) << "header rows after the first";
    EXPECT_EQ(unknown, 0) << "torn or foreign lines";
    EXPECT_EQ(missing, 0) << "rows lost";
    EXPECT_EQ(repeated, 0) << "rows written twice";

    const auto made = backups();
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("logs/csv_report")) ++files;
    if (c.existing) {
      ASSERT_EQ(made.size(), 1u);
      EXPECT_EQ(read_file(made[0]), *c.existing);
      EXPECT_EQ(files, 2u);
    } else {
      EXPECT_TRUE(made.empty());
      EXPECT_EQ(files, 1u);
    }
  }
}

TEST_F(CsvReportTest, CtrlCEndsTheWaitForTheReportFolderLock) {
  fs::create_directories("logs/csv_report");
  // A second open of the folder conflicts with the writer's lock as another process would.
  const int other = ::open("logs/csv_report", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  struct sigaction old_int {}, old_term {};
  ::sigaction(SIGINT, nullptr, &old_int);
  ::sigaction(SIGTERM, nullptr, &old_term);
  lib::set_main_thread();
  lib::install_interrupt_handler();
  const pid_t tid = ::gettid();
  const pthread_t self = ::pthread_self();
  std::atomic<bool> returned{false};
  std::thread ctrl_c([&] {
    testing::wait_until([&] { return returned.load() || testing::blocked_in(tid, SYS_flock); },
                        std::chrono::seconds(60));
    if (!returned.load()) ::pthread_kill(self, SIGINT);
  });
  SampleReport r;
  r.text = "interrupted";
  EXPECT_THROW(CsvReportHelper::append(r), error::KeyboardInterrupt);
  returned = true;
  ctrl_c.join();
  lib::clear_interrupt();
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  EXPECT_FALSE(fs::exists(sample_path));

  // Both locks were let go: once the other holder is gone the next append goes through.
  ::close(other);
  r.text = "later";
  CsvReportHelper::append(r);
  EXPECT_EQ(read_file(sample_path), SAMPLE_HEADER + "later,,,\r\n");
}

TEST(CsvFormat, RowParserReadsWhatTheWriterWritesAndLenientForms) {
  struct Case {
    std::string text;
    std::vector<std::vector<std::string>> rows;
  };
  const std::vector<Case> cases = {
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\nc,\rd", {{"a", "b"}, {"c", ""}, {"d"}}},
      {"\r\n\r\nx\r\n", {{}, {}, {"x"}}},
      {"\"q,\"\"x\"\"\r\nz\",2\r\n", {{"q,\"x\"\r\nz", "2"}}},
      {"a\"b,\"c\"d,\"open", {{"a\"b", "cd", "open"}}},
      {"\"\"\r\n", {{""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    csv_format::RowParser p;
    std::vector<std::vector<std::string>> got;
    for (char ch : c.text) {
      if (p.feed(ch)) got.push_back(p.take_row());
    }
    if (p.finish()) got.push_back(p.take_row());
    EXPECT_EQ(got, c.rows);
  }
  EXPECT_EQ(csv_format::format_row({""}), "\"\"\r\n");
  EXPECT_EQ(csv_format::first_invalid_utf8("ok ✓"), std::nullopt);
  EXPECT_EQ(csv_format::first_invalid_utf8("ab\xC0\x80"), 2u);        // overlong
  EXPECT_EQ(csv_format::first_invalid_utf8("\xED\xA0\x80"), 0u);      // surrogate
  EXPECT_EQ(csv_format::first_invalid_utf8("x\xE2\x9C"), 1u);         // cut short
}

}  // namespace
}  // namespace morvik::csv_report
