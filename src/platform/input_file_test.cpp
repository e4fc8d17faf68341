#include "platform/input_file.h"

#include <cerrno>
#include <ios>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace morvik::platform {
namespace {

TEST(InputFile, ReadsEveryByteAcrossBufferRefills) {
  testing::TempDir tmp;
  std::string content;
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i * 7 % 256));  // NULs and 0xFF too
  testing::write_file(tmp / "data.bin", content);
  InputFile in(tmp / "data.bin");
  ASSERT_TRUE(in.is_open());
  EXPECT_EQ(in.open_error(), 0);
  const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read, content);
}

TEST(InputFile, FailuresKeepTheirErrno) {
  testing::TempDir tmp;
  {
    errno = 0;
    InputFile missing(tmp / "missing");
    EXPECT_FALSE(missing.is_open());
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.open_error(), ENOENT);
    EXPECT_EQ(errno, ENOENT);  // callers read errno after the open, as after a std::ifstream
  }
  // A folder opens for reading and fails at the first read: the stream goes bad, and under
  // exceptions(badbit) the failure carries the read's errno.
  {
    InputFile folder(tmp.path());
    ASSERT_TRUE(folder.is_open());
    char c;
    EXPECT_FALSE(folder.read(&c, 1));
    EXPECT_TRUE(folder.bad());
  }
  {
    InputFile folder(tmp.path());
    folder.exceptions(std::ios::badbit);
    char c;
    try {
      folder.read(&c, 1);
      ADD_FAILURE() << "no failure";
    } catch (const std::ios_base::failure& e) {
      EXPECT_EQ(e.code().value(), EISDIR);
    }
  }
}

}  // namespace
}  // namespace morvik::platform
