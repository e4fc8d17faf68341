#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "archive/archive_files.h"
#include "archive/qvr_file_parser.h"
#include "lib/interrupt.h"
#include "testing/archive_tools.h"
#include "testing/child_step.h"
#include "testing/file_size_limit.h"
#include "testing/permission_events.h"
#include "testing/temp_dir.h"

namespace morvik::archive {

void PrintTo(const ArchiveLayout& layout, std::ostream* out) {
  *out << "{bytes " << layout.bytes << ", largest field " << layout.largest_field << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
  return data;
}

// An input archive and a few image files.
struct EditFixture {
  TempDir dir;
  fs::path archive = dir / "in.qvr";
  fs::path bin5000 = dir / "5000.bin";
  fs::path bin8192 = dir / "8192.bin";
  fs::path small = dir / "small.bin";
  fs::path empty = dir / "empty.bin";
  EditFixture() {
    testing::make_qvr_fixture("all_kinds", archive);
    testing::write_file(bin5000, pattern(5000));
    testing::write_file(bin8192, pattern(8192));
    testing::write_file(small, "abc");
    testing::write_file(empty, "");
  }
};

TEST(QvrEditing, EachAppendIsSavedAndReadBackByTheIndependentReader) {
  EditFixture f;
  struct Case {
    const char* name;
    std::function<void(QvrFileParser&)> append;
    std::string dumped;  // the new command as the independent reader prints it
  };
  const std::vector<Case> cases = {
      {"flash, region larger than the image",
       [&](QvrFileParser& p) { p.append_flash(f.bin5000, 0x10000, 0x2000, "app"); },
       "loadFlash { commonLoadFlash { commonLoad { image: \"" + testing::qvr_dump_long_bytes(pattern(5000)) +
           "\" } region_start: 65536 region_size: 8192 } address: 65536 extrainfo: \"app\" }"},
      {"flash, region exactly the image",
       [&](QvrFileParser& p) { p.append_flash(f.bin8192, 0xFFFFFFFF, 0x2000, "full"); },
       "loadFlash { commonLoadFlash { commonLoad { image: \"" + testing::qvr_dump_long_bytes(pattern(8192)) +
           "\" } region_start: 4294967295 region_size: 8192 } address: 4294967295 extrainfo: \"full\" }"},
      {"flash, empty image in an empty region", [&](QvrFileParser& p) { p.append_flash(f.empty, 0, 0, ""); },
       "loadFlash { commonLoadFlash { commonLoad { } } }"},
      {"flash, non-ASCII name", [&](QvrFileParser& p) { p.append_flash(f.small, 0x3000, 0x1000, "\xc3\xa9t\xc3\xa9"); },
       "loadFlash { commonLoadFlash { commonLoad { image: \"abc\" } region_start: 12288 region_size: 4096 } "
       "address: 12288 extrainfo: \"\\303\\251t\\303\\251\" }"},
      {"rram", [&](QvrFileParser& p) { p.append_rram(f.small, 0x20000, "boot"); },
       "loadRram { commonLoadRram { commonLoad { image: \"abc\" } region_start: 131072 region_size: 3 } "
       "address: 131072 extrainfo: \"boot\" }"},
      {"rram, empty image", [&](QvrFileParser& p) { p.append_rram(f.empty, 0x100, ""); },
       "loadRram { commonLoadRram { commonLoad { } region_start: 256 } address: 256 }"},
      {"flash erase", [&](QvrFileParser& p) { p.append_erase_flash(0x10000, 0x2000); },
       "eraseFlash { commonEraseFlash { region_size: 8192 address: 65536 } base_address: 2097152 }"},
      {"flash erase at the top", [&](QvrFileParser& p) { p.append_erase_flash(0xFFFFFFFF, 0xFFFFF000); },
       "eraseFlash { commonEraseFlash { region_size: 4294963200 address: 4294967295 } base_address: 2097152 }"},
      {"rram erase at 0", [&](QvrFileParser& p) { p.append_erase_rram(0, 0x1000); },
       "eraseRram { commonEraseRram { region_size: 4096 } }"},
  };
  const std::vector<std::string> before = testing::qvr_dump(f.archive);
  ASSERT_EQ(before.size(), 15u);  // meta and 14 commands
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QvrFileParser parser(f.archive);
    c.append(parser);
    parser.save(f.dir / "out.qvr");
    std::vector<std::string> expected = before;
    expected.push_back("script[14]: " + c.dumped);
    EXPECT_EQ(testing::qvr_dump(f.dir / "out.qvr"), expected);
  }
}

TEST(QvrEditing, AppendedCommandsReachTheQueriesAndANewParser) {
  TempDir dir;
  testing::write_file(dir / "empty.qvr", "");
  testing::write_file(dir / "img.bin", "abc");
  QvrFileParser parser(dir / "empty.qvr");
  parser.append_erase_rram(0, 0x1000);
  parser.append_flash(dir / "img.bin", 0x1000, 0x1000, "p");
  EXPECT_EQ(parser.get_erase_rram_commands(), (std::vector<EraseRramCommand>{{0, 0x1000, 0}}));
  const std::vector<std::string> info = parser.get_all_info();
  ASSERT_EQ(info.size(), 12u + 6 + 8);
  EXPECT_EQ(info[12], "Command 0: eraseRram");
  EXPECT_EQ(info[18], "Command 1: loadFlash");
  parser.export_binaries(dir / "out");
  EXPECT_EQ(testing::read_file(dir / "out" / "001_loadFlash_addr_00001000_p.bin"), "abc");
  parser.save(dir / "out.qvr");

  const QvrFileParser again(dir / "out.qvr");
  EXPECT_EQ(again.get_erase_rram_commands(), (std::vector<EraseRramCommand>{{0, 0x1000, 0}}));
  EXPECT_EQ(again.get_flash_commands(), (std::vector<FlashCommand>{{Bytes{'a', 'b', 'c'}, 0x1000, 0x1000, "p"}}));
  EXPECT_EQ(testing::qvr_dump(dir / "out.qvr"),
            (std::vector<std::string>{"meta: ", "script[0]: eraseRram { commonEraseRram { region_size: 4096 } }",
                                      "script[1]: loadFlash { commonLoadFlash { commonLoad { image: \"abc\" } "
                                      "region_start: 4096 region_size: 4096 } address: 4096 extrainfo: \"p\" }"}));
}

TEST(QvrEditing, RefusedAppendsLeaveTheScriptAsItWas) {
  EditFixture f;
  const std::string missing = (f.dir / "missing.bin").string();
  struct Case {
    const char* name;
    std::function<void(QvrFileParser&)> append;
    std::string message;
    bool os_error = false;
  };
  const std::vector<Case> cases = {
      {"image larger than the region", [&](QvrFileParser& p) { p.append_flash(f.bin5000, 0, 0x1000, ""); },
       "Region size 4096(0x1000) is smaller than data size 5000(0x1388)"},
      {"unaligned region", [&](QvrFileParser& p) { p.append_flash(f.bin5000, 0, 0x2001, ""); },
       "Region size 8193(0x2001) is not aligned to 0x1000"},
      {"both: the size is reported", [&](QvrFileParser& p) { p.append_flash(f.bin5000, 0, 4095, ""); },
       "Region size 4095(0xFFF) is smaller than data size 5000(0x1388)"},
      {"negative region of a flash load", [&](QvrFileParser& p) { p.append_flash(f.empty, 0, -4096, ""); },
       "Region size -4096(0x-1000) is smaller than data size 0(0x0)"},
      {"unaligned rram erase", [&](QvrFileParser& p) { p.append_erase_rram(0, 0x1800); },
       "Region size 6144(0x1800) is not aligned to 0x1000"},
      {"unaligned negative erase", [&](QvrFileParser& p) { p.append_erase_flash(0, -1); },
       "Region size -1(0x-1) is not aligned to 0x1000"},
      {"aligned negative erase", [&](QvrFileParser& p) { p.append_erase_flash(0, -4096); },
       "Value out of range for region_size (0 to 0xFFFFFFFF): -4096"},
      {"aligned negative rram erase", [&](QvrFileParser& p) { p.append_erase_rram(0, -4096); },
       "Value out of range for region_size (0 to 0xFFFFFFFF): -4096"},
      {"region of 4 GiB", [&](QvrFileParser& p) { p.append_erase_rram(0, 0x100000000); },
       "Value out of range for region_size (0 to 0xFFFFFFFF): 4294967296"},
      {"flash region of 4 GiB", [&](QvrFileParser& p) { p.append_flash(f.small, 0, 0x100000000, ""); },
       "Value out of range for region_size (0 to 0xFFFFFFFF): 4294967296"},
      {"negative rram erase address", [&](QvrFileParser& p) { p.append_erase_rram(-1, 0x1000); },
       "Value out of range for region_start (0 to 0xFFFFFFFF): -1"},
      {"flash erase address past 32 bits", [&](QvrFileParser& p) { p.append_erase_flash(0x100000000, 0x1000); },
       "Value out of range for address (0 to 0xFFFFFFFF): 4294967296"},
      {"flash load address past 32 bits", [&](QvrFileParser& p) { p.append_flash(f.small, 0x100000000, 0x1000, ""); },
       "Value out of range for region_start (0 to 0xFFFFFFFF): 4294967296"},
      {"negative rram load address", [&](QvrFileParser& p) { p.append_rram(f.small, -0x1000, ""); },
       "Value out of range for region_start (0 to 0xFFFFFFFF): -4096"},
      {"lowest 64-bit size", [&](QvrFileParser& p) { p.append_erase_flash(0, INT64_MIN); },
       "Value out of range for region_size (0 to 0xFFFFFFFF): -9223372036854775808"},
      {"name that is not UTF-8", [&](QvrFileParser& p) { p.append_rram(f.small, 0, "a\xff"); },
       "Value for extrainfo is not valid UTF-8: 'a\\xff'"},
      {"missing image", [&](QvrFileParser& p) { p.append_rram(missing, 0, ""); },
       "[Errno 2] No such file or directory: '" + missing + "'", true},
      {"image path is a folder", [&](QvrFileParser& p) { p.append_flash(f.dir.path(), 0, 0x1000, ""); },
       "[Errno 21] Is a directory: '" + f.dir.path().string() + "'", true},
  };
  QvrFileParser parser(f.archive);
  const int commands = parser.archive().script_size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.append(parser);
      ADD_FAILURE() << "appended";
    } catch (const error::ValueError& e) {
      EXPECT_FALSE(c.os_error);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const error::OsError& e) {
      EXPECT_TRUE(c.os_error);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(parser.archive().script_size(), commands);
  }
}

// Temp files and the like: everything in the folder but the named files.
std::vector<std::string> other_files(const fs::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> others;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
  }
  return others;
}

TEST(QvrSave, OverTheInputKeepsItsModeAndLeavesNoTemporaryFile) {
  EditFixture f;
  ::chmod(f.archive.c_str(), 0640);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(f.archive.c_str(), 1234, 2345), 0);
  }
  const std::vector<std::string> before = testing::qvr_dump(f.archive);
  QvrFileParser parser(f.archive);
  parser.append_erase_flash(0, 0x1000);
  parser.save(f.archive);
  std::vector<std::string> expected = before;
  expected.push_back("script[14]: eraseFlash { commonEraseFlash { region_size: 4096 } base_address: 2097152 }");
  EXPECT_EQ(testing::qvr_dump(f.archive), expected);
  EXPECT_EQ(fs::status(f.archive).permissions(), fs::perms(0640));
  struct stat st {};
  ASSERT_EQ(::stat(f.archive.c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(1234u, 2345u));
  }
  EXPECT_EQ(other_files(f.dir.path(), {"in.qvr", "5000.bin", "8192.bin", "small.bin", "empty.bin"}),
            std::vector<std::string>{});
}

TEST(QvrSave, ThroughASymbolicLinkWritesItsTarget) {
  EditFixture f;
  fs::create_symlink("in.qvr", f.dir / "link.qvr");
  QvrFileParser parser(f.dir / "link.qvr");
  parser.append_erase_rram(0, 0x1000);
  parser.save(f.dir / "link.qvr");
  EXPECT_TRUE(fs::is_symlink(f.dir / "link.qvr"));
  EXPECT_EQ(QvrFileParser(f.archive).archive().script_size(), 15);
}

TEST(QvrSave, AFailedWriteLeavesTheOnlyCopyIntact) {
  EditFixture f;
  const std::string original = testing::read_file(f.archive);
  QvrFileParser parser(f.archive);
  parser.append_flash(f.bin5000, 0, 0x2000, "big");
  try {
    const testing::FileSizeLimit limit(100);
    parser.save(f.archive);
    ADD_FAILURE() << "saved";
  } catch (const error::OsError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 27] File too large: '" + f.archive.string() + "'");
  }
  EXPECT_EQ(testing::read_file(f.archive), original);
  EXPECT_EQ(other_files(f.dir.path(), {"in.qvr", "5000.bin", "8192.bin", "small.bin", "empty.bin"}),
            std::vector<std::string>{});
}

// Nine commands share one payload of 256 MiB: an archive past 2 GiB without the memory of one,
// saved over its input. Each command is short enough; the whole is not.
TEST(QvrSave, AnArchiveTheReaderWouldRefuseIsNotWritten) {
  EditFixture f;
  const std::string before = testing::read_file(f.archive);
  QvrFileParser parser(f.archive);
  // The parser has no way to build such an archive: the commands are added behind its back.
  auto& archive = const_cast<Archive&>(parser.archive());
  Archive::CmdOpenOcdLoadBase shared_payload;
  shared_payload.set_image(std::string(std::size_t{256} << 20, '\x5a'));
  struct Borrowed {
    Archive& archive;
    int from;
    // Gives the shared payload back before the archive could delete it.
    ~Borrowed() {
      for (int i = from; i < archive.script_size(); ++i) {
        archive.mutable_script(i)->mutable_loadotpnvds()->unsafe_arena_release_commonload();
      }
    }
  } borrowed{archive, archive.script_size()};
  for (int i = 0; i < 9; ++i) {
    archive.add_script()->mutable_loadotpnvds()->unsafe_arena_set_allocated_commonload(&shared_payload);
  }
  ASSERT_GT(archive.ByteSizeLong(), std::size_t{1} << 31);
  try {
    parser.save(f.archive);
    ADD_FAILURE() << "saved";
  } catch (const DecodeError& e) {
    // What a read of the result would say.
    EXPECT_EQ(std::string(e.what()), "Error parsing message with type 'Archive' from '" + f.archive.string() + "'");
  }
  EXPECT_EQ(testing::read_file(f.archive), before);
  EXPECT_EQ(other_files(f.dir.path(), {"in.qvr", "5000.bin", "8192.bin", "small.bin", "empty.bin"}),
            std::vector<std::string>{});
}

// The longest length that a length-delimited field of the archive's own declares, read from its
// bytes with no help from the runtime: a group has no length, so what it holds counts.
std::uint64_t longest_declared_length(std::string_view bytes) {
  std::size_t at = 0;
  const auto varint = [&] {
    std::uint64_t value = 0;
    for (int shift = 0; at < bytes.size(); shift += 7) {
      const auto byte = static_cast<std::uint8_t>(bytes[at++]);
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) break;
    }
    return value;
  };
  std::uint64_t longest = 0;
  while (at < bytes.size()) {
    switch (varint() & 7) {
      case 0: varint(); break;
      case 1: at += 8; break;
      case 2: {
        const std::uint64_t length = varint();
        longest = std::max(longest, length);
        at += length;
        break;
      }
      case 5: at += 4; break;
      default: break;  // the start or the end of a group: its fields are read as the others
    }
  }
  return longest;
}

// The layout is what the saved bytes show, whichever field is the longest.
TEST(QvrSave, TheLayoutIsMeasuredAsTheSavedBytesShowIt) {
  using namespace std::string_literals;
  const std::string command = "\x12\x02\x22\x00"s;  // an empty loadOtpNvds
  struct Case {
    const char* name;
    std::optional<std::string> data;  // none: the fixture with every kind of command
  };
  const std::vector<Case> cases = {
      {"commands of every kind", std::nullopt},
      {"nothing at all", ""},
      {"the meta longest", "\x0a\xaf\x02\x0a\xac\x02"s + std::string(300, 's') + command},
      {"an unknown field longest", command + "\x7a\x90\x03"s + std::string(400, 'u')},
      {"a field in an unknown group longest", command + "\x83\x01\x0a\xf4\x03"s + std::string(500, 'g') + "\x84\x01"s},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.data) {
      testing::write_file(dir / "in.qvr", *c.data);
    } else {
      testing::make_qvr_fixture("all_kinds", dir / "in.qvr");
    }
    const QvrFileParser parser(dir / "in.qvr");
    parser.save(dir / "out.qvr");
    const std::string saved = testing::read_file(dir / "out.qvr");
    EXPECT_EQ(archive_layout(parser.archive()), (ArchiveLayout{saved.size(), longest_declared_length(saved)}));
  }
}

// The limits of the runtime's reader, measured on real files of about 2 GiB: a whole message of
// 2^31 - 1 bytes is refused however short its fields, and so is a field that declares more than
// 2^31 - 17 bytes however short the whole. The rows are those files' layouts.
TEST(QvrSave, TheReaderTakesArchivesUpToItsMeasuredLimits) {
  struct Case {
    const char* name;
    ArchiveLayout layout;
    bool taken;
  };
  const std::vector<Case> cases = {
      // A meta of 9 bytes and one RRAM load, as an append of a bin file makes it.
      {"bin of 2,147,483,601 bytes after a meta of 9", {2147483646, 2147483631}, true},
      {"bin of 2,147,483,602 bytes after a meta of 9", {2147483647, 2147483632}, false},
      // One RRAM load alone: its command is the limit, 10 bytes before the whole is.
      {"bin of 2,147,483,601 bytes alone", {2147483637, 2147483631}, true},
      {"bin of 2,147,483,602 bytes alone", {2147483638, 2147483632}, false},
      // A meta of 24 bytes: the whole is the limit.
      {"bin of 2,147,483,586 bytes after a meta of 24", {2147483646, 2147483616}, true},
      {"bin of 2,147,483,587 bytes after a meta of 24", {2147483647, 2147483617}, false},
      {"many short commands past 2 GiB", {std::uint64_t{3} << 30, 256 << 20}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader_takes(c.layout), c.taken);
  }
}

// The page of memory whose first read raises a Ctrl+C, as a press of the keys would while a
// step is under way: its read faults, and the handler marks the interrupt and lets the read go on.
char* g_ctrl_c_page = nullptr;
std::size_t g_page_size = 0;

void ctrl_c_on_read(int, siginfo_t* info, void*) {
  char* const at = static_cast<char*>(info->si_addr);
  if (g_ctrl_c_page == nullptr || at < g_ctrl_c_page || at >= g_ctrl_c_page + g_page_size) {
    ::signal(SIGSEGV, SIG_DFL);  // a real fault: the retried access ends the child
    return;
  }
  lib::request_interrupt();
  ::mprotect(g_ctrl_c_page, g_page_size, PROT_READ | PROT_WRITE);
}

// A Ctrl+C stops the serialization of a save at the next block, not after the whole archive. The
// Ctrl+C comes once the serialization has read 4 MiB of the image, so a few blocks are written
// by then. The blocks go into a buffer that is reserved whole but not yet touched, so what a save
// serialized shows in the peak memory of the process: the save runs in a child of its own to
// measure it.
TEST(QvrSave, CtrlCStopsTheSerializationBetweenBlocks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer touches shadow memory for the reserved buffer; the code is not threaded";
#endif
  EditFixture f;
  testing::write_file(f.dir / "big.bin", pattern(64 << 20));
  const std::string result = testing::run_in_child(
      [&] {
        QvrFileParser parser(f.archive);
        parser.append_flash(f.dir / "big.bin", 0, 64 << 20, "big");
        const Archive& archive = parser.archive();
        const std::string& image =
            archive.script(archive.script_size() - 1).loadflash().commonloadflash().commonload().image();
        g_page_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const auto at = reinterpret_cast<std::uintptr_t>(image.data()) + (4 << 20);
        g_ctrl_c_page = reinterpret_cast<char*>(at - at % g_page_size);
        struct sigaction sa {};
        sa.sa_sigaction = ctrl_c_on_read;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        if (::sigaction(SIGSEGV, &sa, nullptr) != 0 || ::mprotect(g_ctrl_c_page, g_page_size, PROT_NONE) != 0) {
          return std::string("no trap: ") + std::strerror(errno);
        }
        rusage before {}, after {};
        ::getrusage(RUSAGE_SELF, &before);
        try {
          parser.save(f.dir / "out.qvr");
          return std::string("saved");
        } catch (const error::KeyboardInterrupt&) {
          ::getrusage(RUSAGE_SELF, &after);
          const long grown_mib = (after.ru_maxrss - before.ru_maxrss) / 1024;
          return grown_mib < 16 ? std::string("stopped") : "stopped after " + std::to_string(grown_mib) + " MiB";
        }
      },
      std::chrono::seconds(60));
  EXPECT_EQ(result, "stopped");
  EXPECT_FALSE(fs::exists(f.dir / "out.qvr"));
}

TEST(QvrSave, PathsThatCannotBeWritten) {
  EditFixture f;
  const QvrFileParser parser(f.archive);
  const fs::path no_folder = f.dir / "no" / "such" / "out.qvr";
  const fs::path folder = f.dir / "folder";
  fs::create_directory(folder);
  struct Case {
    fs::path path;
    std::string message;
  };
  for (const Case& c : {Case{no_folder, "[Errno 2] No such file or directory: '" + no_folder.string() + "'"},
                        Case{folder, "[Errno 21] Is a directory: '" + folder.string() + "'"}}) {
    try {
      parser.save(c.path);
      ADD_FAILURE() << c.path;
    } catch (const error::OsError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_FALSE(fs::exists(f.dir / "no"));
  EXPECT_TRUE(fs::is_empty(folder));
}


// ---- long file work: bounded reads and Ctrl+C between chunks ----

// Writes `chunk` to the FIFO again and again until its reader goes away or `most` bytes are
// through, calling `after_first` once the first three chunks are. The bound keeps a reader that
// fails to stop from growing to the machine's memory: it sees the end instead. SIGPIPE is
// blocked here, so a reader that goes away shows as EPIPE.
void feed_fifo(const fs::path& fifo, const std::string& chunk, std::size_t most,
               const std::function<void()>& after_first = {}) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  for (std::size_t n = 0; n * chunk.size() < most; ++n) {
    if (n == 3 && after_first) after_first();
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0) {
        ::close(fd);
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  ::close(fd);
}

TEST(ArchiveFiles, ReadsNoMoreThanTheLimit) {
  TempDir dir;
  testing::write_file(dir / "ten.bin", "0123456789");
  EXPECT_EQ(read_whole_file(dir / "ten.bin", 10), "0123456789");
  const std::string refused = "File '" + (dir / "ten.bin").string() + "' is larger than 9 bytes";
  try {
    read_whole_file(dir / "ten.bin", 9);
    ADD_FAILURE() << "read";
  } catch (const error::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(refused, 0), 0u) << e.what();
  }
  // A file that holds more than its size says (0 for those of /proc) is read on to its end, and
  // refused past the limit.
  const std::string cmdline = testing::read_file("/proc/self/cmdline");
  ASSERT_GT(cmdline.size(), 5u);
  EXPECT_EQ(read_whole_file("/proc/self/cmdline", 1 << 20), cmdline);
  EXPECT_THROW(read_whole_file("/proc/self/cmdline", 5), error::ValueError);
  // A FIFO that goes on is refused once it passes the limit; its writer ends at twice the limit.
  const fs::path fifo = dir / "endless";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { feed_fifo(fifo, pattern(100000), 10 << 20); });
  EXPECT_THROW(read_whole_file(fifo, 5 << 20), error::ValueError);
  writer.join();
}

// Every read of the file waits for this process's answer (a fanotify permission event), so the
// interrupt is asked for during the second read of 1 MiB: the read must stop after it, not at the
// end of the file.
TEST(ArchiveFiles, CtrlCStopsTheReadOfARegularFileBetweenReads) {
  TempDir dir;
  const fs::path file = dir / "big.bin";
  testing::write_file(file, pattern(8 << 20));
  std::atomic<int> reads{0};
  testing::PermissionEvents events(file, FAN_ACCESS_PERM, [&](int) {
    if (++reads == 2) lib::request_interrupt();
  });
  if (!events.error().empty()) GTEST_SKIP() << events.error();
  EXPECT_THROW(read_whole_file(file, std::size_t{1} << 40), error::KeyboardInterrupt);
  events.stop();
  lib::clear_interrupt();
  EXPECT_EQ(reads, 2);
}

TEST(ArchiveFiles, CtrlCStopsAReadAndAnExportBetweenChunks) {
  TempDir dir;
  const fs::path fifo = dir / "input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The interrupt is asked for after 3 MiB; a read that missed it would see the end at 6 MiB.
  std::thread writer([&] { feed_fifo(fifo, pattern(1 << 20), 6 << 20, [] { lib::request_interrupt(); }); });
  EXPECT_THROW(read_whole_file(fifo, std::size_t{1} << 40), error::KeyboardInterrupt);
  writer.join();
  lib::clear_interrupt();

  // A regular file, read into one buffer of its size, stops at a pending interrupt as well.
  testing::write_file(dir / "big.bin", pattern(8 << 20));
  lib::request_interrupt();
  EXPECT_THROW(read_whole_file(dir / "big.bin", std::size_t{1} << 40), error::KeyboardInterrupt);
  lib::clear_interrupt();

  // Two large payloads; the first goes to a FIFO whose reader asks to stop part of the way in.
  testing::make_qvr_fixture("meta_only", dir / "a.qvr");
  QvrFileParser parser(dir / "a.qvr");
  parser.append_flash(dir / "big.bin", 0, 8 << 20, "one");
  parser.append_flash(dir / "big.bin", 0, 8 << 20, "two");
  parser.export_binaries(dir / "all");
  const std::vector<std::string> names = testing::file_names(dir / "all");
  ASSERT_EQ(names.size(), 2u);
  fs::create_directory(dir / "out");
  ASSERT_EQ(::mkfifo((dir / "out" / names[0]).c_str(), 0600), 0);
  std::size_t got = 0;
  std::thread reader([&] {
    const int fd = ::open((dir / "out" / names[0]).c_str(), O_RDONLY | O_CLOEXEC);
    bool asked = false;
    char buf[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) {
      got += static_cast<std::size_t>(n);
      if (got >= (2 << 20) && !asked) {
        asked = true;
        lib::request_interrupt();
      }
    }
    if (fd >= 0) ::close(fd);
  });
  EXPECT_THROW(parser.export_binaries(dir / "out"), error::KeyboardInterrupt);
  reader.join();
  lib::clear_interrupt();
  // Stopped between chunks of the first payload, not after it.
  EXPECT_LT(got, std::size_t{8} << 20);
  EXPECT_FALSE(fs::exists(dir / "out" / names[1]));
}

}  // namespace
}  // namespace morvik::archive
