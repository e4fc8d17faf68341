/*
 * Pins down the numbers, texts and type relations that error handling relies on: the code
 * constants, the conversion from integers, the composed codes and the names shown in reports. Most
 * of the larger tests walk a table of rows, each with the expected result beside the input.
 * Expected codes are written out as literals instead of being computed with cal_error_code, so a
 * change to the formula or to an enumeration value shows up as a failure.
 */
#include "error/zorvane_error.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "error/model_errorcodes.h"
#include "error/plain_errors.h"

namespace morvik::error {
namespace {

TEST(ErrorCodes, ExitCodeConstantsAndSecondPath) {
  EXPECT_EQ(UNEXPECTED_ERROR_CODE, 1000000);
  EXPECT_EQ(KEYBOARD_INTERRUPT_CODE, 1000001);
  EXPECT_EQ(RETRY_ERROR_CODE_BASE, 2000000);
  EXPECT_EQ(RETRY_SUCCESS, 2000000);
  // The names reached through the second path must give the same values as the first, since they
  // are using declarations and not copies.
  EXPECT_EQ(model::error::SUCCESS_EXIT_CODE, 0);
  EXPECT_EQ(model::error::UNEXPECTED_ERROR_CODE, 1000000);
  EXPECT_EQ(model::error::KEYBOARD_INTERRUPT_CODE, 1000001);
}

TEST(ErrorCodes, ConversionFromInteger) {
  EXPECT_EQ(enum_from_int<HciStatusErrorCode>(12), HciStatusErrorCode::PROG_ERR_BAUDRATE_INVALID);
  EXPECT_EQ(enum_from_int<HciStatusErrorCode>(1), HciStatusErrorCode::PROG_ERR_INVALID_PARAM);
  // 0 and 13 lie just outside the members 1 to 12, and 255 is the largest value a status byte can
  // hold.
  for (int bad : {0, 13, 255}) {
    try {
      enum_from_int<HciStatusErrorCode>(bad);
      // FAIL() records the failure and returns from the test instead of throwing, so the handlers
      // below never see it.
      FAIL() << bad;
    } catch (const ZorvaneError&) {
      // Reached only if the conversion starts to throw a family error; ValueError does not derive
      // from ZorvaneError and goes on to the next handler.
      FAIL() << "must not be of the family";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::to_string(bad) + " is not a valid HciStatusErrorCode");
    }
  }
  EXPECT_THROW(enum_from_int<ResetOperationErrorCode>(1), ValueError);
  EXPECT_THROW(enum_from_int<ResetOperationErrorCode>(0), ValueError);
}

TEST(ErrorCodes, MembersCompareWithTheirValueOnly) {
  // A member equals its bare minor number; the composed 104001 exists only once an error object
  // adds version and major.
  EXPECT_TRUE(PacketModuleErrorCode::READ_UNTIL_TIMEOUT == 1);
  EXPECT_FALSE(PacketModuleErrorCode::READ_UNTIL_TIMEOUT == 104001);
  // The same member name stands for 1 in one enumeration and 4 in the other, so a minor number
  // means nothing without its major.
  EXPECT_EQ(static_cast<int>(SerialIoEntryErrorCode::PORT_OPEN_FAILED), 1);
  EXPECT_EQ(static_cast<int>(ResetSupportErrorCode::PORT_OPEN_FAILED), 4);
}

TEST(ErrorFamily, CalErrorCode) {
  // The defaults are major 0 and version 1, which gives 100000 + 0 + 5.
  EXPECT_EQ(cal_error_code(5), 100005);
  EXPECT_EQ(cal_error_code(1, 4), 104001);
  EXPECT_EQ(cal_error_code(2, 1, true), 1101002);
  // Version 2 moves only the leading digit: 200000 + 4 * 1000 + 1.
  EXPECT_EQ(cal_error_code(1, 4, false, 2), 204001);
}

// Holds a factory and not a finished error, because the braced list of the vector copies its
// elements and a std::unique_ptr cannot be copied. The pointer to the base class also makes the
// checks go through the virtual class_name().
struct ComposedCase {
  std::function<std::unique_ptr<ZorvaneError>()> make;
  const char* class_name;
  int code;
  int minor;
  bool inner;
};

TEST(ErrorFamily, ComposedCodesForEveryClass) {
  // HciStatusError and ResetSupportError both have major 1; only the 1000000 added for inner
  // errors keeps 101012 and 1101002 in separate ranges.
  const std::vector<ComposedCase> cases = {
      {[] { return std::make_unique<HciStatusError>("m", HciStatusErrorCode::PROG_ERR_BAUDRATE_INVALID); },
       "HciStatusError", 101012, 12, false},
      {[] { return std::make_unique<SerialIoEntryError>("m", SerialIoEntryErrorCode::PORT_OPEN_FAILED); },
       "SerialIoEntryError", 102001, 1, false},
      {[] { return std::make_unique<DeviceIoModuleError>("m", DeviceIoModuleErrorCode::READ_TIMEOUT); },
       "DeviceIoModuleError", 103003, 3, false},
      {[] { return std::make_unique<PacketModuleError>("m", PacketModuleErrorCode::READ_UNTIL_TIMEOUT); },
       "PacketModuleError", 104001, 1, false},
      {[] { return std::make_unique<HciModuleError>("m", HciModuleErrorCode::READ_PACKET_TYPE_MISMATCH); },
       "HciModuleError", 105001, 1, false},
      {[] { return std::make_unique<HciGatewayError>("m", HciGatewayErrorCode::EVENT_FORMAT_ERROR); },
       "HciGatewayError", 106001, 1, false},
      {[] { return std::make_unique<MorvikAgentError>("m", MorvikAgentErrorCode::DUMP_XOR_MISMATCH); },
       "MorvikAgentError", 107007, 7, false},
      {[] { return std::make_unique<MorvikTaskError>("m", MorvikTaskErrorCode::PROG_FILE_NOT_EXIST); },
       "MorvikTaskError", 108002, 2, false},
      {[] {
         return std::make_unique<XmodemOperationError>("m", XmodemOperationErrorCode::XMODEM_ASK_VERSION_TIMEOUT);
       },
       "XmodemOperationError", 109004, 4, false},
      {[] { return std::make_unique<ResetSupportError>("m", ResetSupportErrorCode::BBOOT_RESET_FAILED); },
       "ResetSupportError", 1101002, 2, true},
      {[] { return std::make_unique<ResetSupportError>("m", ResetSupportErrorCode::PORT_OPEN_FAILED); },
       "ResetSupportError", 1101004, 4, true},
  };
  for (const auto& c : cases) {
    const auto e = c.make();
    EXPECT_STREQ(e->class_name(), c.class_name);
    // The streamed class name tells which row failed, as the loop shares one line for all of them.
    EXPECT_EQ(e->error_code(), c.code) << c.class_name;
    EXPECT_EQ(e->minor_error_code, c.minor) << c.class_name;
    EXPECT_EQ(e->is_inner_error, c.inner) << c.class_name;
    EXPECT_EQ(e->str(), "[Error #" + std::to_string(c.code) + "] m");
  }
}

TEST(ErrorFamily, StringAndDebugForms) {
  const PacketModuleError e("Timeout waiting for packet", PacketModuleErrorCode::READ_UNTIL_TIMEOUT);
  EXPECT_STREQ(e.what(), "[Error #104001] Timeout waiting for packet");
  EXPECT_EQ(e.repr(), "PacketModuleError(message='Timeout waiting for packet', error_code=104001)");
  EXPECT_EQ(exception_kind(e), "PacketModuleError");

  // The message holds single quotes, so the debug form must switch to double quotes around it.
  const ResetSupportError quoted("Normal boot reset failed - no 'waiting to be killed' found in output",
                                 ResetSupportErrorCode::NORMAL_BOOT_FAILED);
  EXPECT_EQ(quoted.repr(),
            "ResetSupportError(message=\"Normal boot reset failed - no 'waiting to be killed' found in output\", "
            "error_code=1101001)");

  // The string form keeps the real line break, while the debug form writes a backslash and an n
  // and stays on one line.
  const XmodemOperationError multiline("line one\nline two", XmodemOperationErrorCode::XMODEM_UPLOAD_TIMEOUT);
  EXPECT_EQ(multiline.str(), "[Error #109001] line one\nline two");
  EXPECT_EQ(multiline.repr(), "XmodemOperationError(message='line one\\nline two', error_code=109001)");
}

TEST(ErrorFamily, RootWithoutMinorAndInnerByEnumeration) {
  // Without a minor code the text has no "[Error #...]" prefix, yet error_code() still composes
  // 104000 from version and major.
  const ZorvaneError plain("just text", MajorErrorCodes::PACKET_MODULE_ERROR);
  EXPECT_EQ(plain.minor_error_code, 0);
  EXPECT_FALSE(plain.is_inner_error);
  EXPECT_EQ(plain.str(), "just text");
  EXPECT_EQ(plain.error_code(), 104000);
  EXPECT_EQ(plain.repr(), "ZorvaneError(message='just text', error_code=104000)");

  // The enumeration type picks the constructor, and with it the inner flag; no argument passes the
  // flag directly.
  const ZorvaneError inner("x", InnerMajorErrorCodes::RESET_SUPPORT_ERROR);
  EXPECT_TRUE(inner.is_inner_error);
  EXPECT_EQ(inner.major_error_code, 1);
  const ZorvaneError outer("x", MajorErrorCodes::HCI_STATUS_ERROR);
  EXPECT_FALSE(outer.is_inner_error);
}

TEST(ErrorFamily, RangeChecks) {
  struct Row {
    int major;
    int minor;
    const char* error;  // nullptr: accepted
  };
  // 99 and 999 sit exactly on the limits and are accepted. The last row breaks both limits and
  // must report the major one, because init tests it first.
  const std::vector<Row> rows = {
      {98, 998, nullptr},
      {99, 999, nullptr},
      {100, 1, "Major error code must be < 99"},
      {1, 1000, "Minor error code must be < 999"},
      {100, 1000, "Major error code must be < 99"},
  };
  for (const auto& r : rows) {
    // The cast lets numbers such as 100 reach init through the enumeration parameter. Wrapping
    // construction in a lambda delays it until the checks below are ready to catch a throw.
    auto build = [&] { return ZorvaneError("m", static_cast<MajorErrorCodes>(r.major), r.minor); };
    if (!r.error) {
      EXPECT_NO_THROW(build());
      continue;
    }
    try {
      build();
      FAIL() << r.major << "/" << r.minor;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), r.error);
    }
  }
}

TEST(PlainErrors, StandOutsideTheFamilyAndInterruptOutsideStdException) {
  // Checked while compiling, so a changed base class stops the build before any test runs.
  static_assert(!std::is_base_of_v<std::exception, KeyboardInterrupt>);
  static_assert(!std::is_base_of_v<ZorvaneError, ValueError>);
  EXPECT_THROW(ensure(false), AssertionFailure);
  EXPECT_NO_THROW(ensure(true));
}

// What an error report shows for each exception: our own kinds keep their names, the library's
// exceptions take the names the other messages use, never a C++ type name.
TEST(ErrorReports, KindAndTextOfEveryException) {
  // Each row throws from its own function, so the handler below knows the exception only as
  // std::exception, as a report would.
  struct Row {
    const char* name;
    std::function<void()> raise;
    std::string kind;
    std::optional<std::string> text;  // none: what() unchanged
  };
  // std::ios_base::failure and the file-system error both derive from std::system_error, which is
  // why they share the OSError kind.
  const std::vector<Row> rows = {
      {"family", [] { throw PacketModuleError("t", PacketModuleErrorCode::READ_UNTIL_TIMEOUT); }, "PacketModuleError",
       "[Error #104001] t"},
      {"plain kind", [] { throw ValueError("v"); }, "ValueError", "v"},
      {"our file error", [] { throw OsError("[Errno 2] No such file or directory: 'x'"); }, "OSError",
       "[Errno 2] No such file or directory: 'x'"},
      {"system error", [] { throw std::system_error(ENOENT, std::generic_category(), "open"); }, "OSError",
       std::nullopt},
      {"file-system error", [] { (void)std::filesystem::file_size("/nonexistent/x"); }, "OSError", std::nullopt},
      {"stream failure", [] { throw std::ios_base::failure("read"); }, "OSError", std::nullopt},
      {"failed allocation", [] { throw std::bad_alloc(); }, "MemoryError", "Cannot allocate memory"},
      {"array length", [] { throw std::bad_array_new_length(); }, "MemoryError", "Cannot allocate memory"},
      {"out of range", [] { throw std::out_of_range("r"); }, "Exception", "r"},
      {"bare exception", [] { throw std::exception(); }, "Exception", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.raise();
      // Unlike FAIL(), this does not return, so the remaining rows still run.
      ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& e) {
      EXPECT_EQ(exception_kind(e), row.kind);
      // Library wording differs between implementations, so rows without a text compare with
      // what() itself.
      EXPECT_EQ(exception_text(e), row.text ? *row.text : std::string(e.what()));
    }
  }
}

}  // namespace
}  // namespace morvik::error
