/*
 * Checks the counter against a table of hand-built wire bytes, each case giving the expected count
 * and the expected answer of the last feed(). A fresh counter runs for each way of cutting the
 * bytes, so a result that depends on block borders fails under a trace naming the case and the
 * feed. Strings holding a zero byte need the s suffix, without which they would end there.
 */
#include "archive/wire_field_counter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvik::archive {
namespace {

using namespace std::string_literals;

std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::uint64_t count;
  // Higher than any count in the table, so only the cases that set their own limit can pass it.
  std::uint64_t limit = 1000;
  bool within = true;
};

// Every case is fed whole, byte by byte, and in two parts cut at each position: the state
// carries across blocks wherever the stream cuts them.
TEST(WireFieldCounter, CountsTheOutermostFieldsOfEveryWireType) {
  // Eight bytes that read as four varint fields: with no skip at all, the fixed64 case would count
  // 6 instead of 2.
  const std::string tags_as_payload = repeat("\x08\x00"s, 4);  // counted only if not skipped
  const std::vector<Case> cases = {
      {"nothing", "", 0},
      {"varint", "\x08\x96\x01\x10\x00"s, 2},
      {"varint of ten bytes", "\x08"s + repeat("\x80", 9) + "\x01\x08\x01"s, 2},
      {"fixed64 skipped", "\x09"s + tags_as_payload + "\x08\x01"s, 2},
      {"fixed32 skipped", "\x0d"s + tags_as_payload.substr(0, 4) + "\x10\x01"s, 2},
      {"length-delimited skipped", "\x12\x08"s + tags_as_payload + "\x12\x00"s, 2},
      {"length of two bytes", "\x12\x80\x01"s + repeat("\x08\x00"s, 64) + "\x08\x01"s, 2},
      {"empty commands", repeat("\x12\x00"s, 5), 5},
      {"tag of five bytes", "\x88\x80\x80\x80\x00\x01\x08\x01"s, 2},
      {"group and its fields", "\x1b\x08\x01\x10\x02\x1c\x08\x01"s, 4},
      {"nested groups", "\x1b\x23\x08\x01\x24\x1c\x10\x00"s, 4},
      // What the parser refuses ends the count.
      {"tag of six bytes", "\x88\x80\x80\x80\x80\x00\x08\x01"s, 0},
      {"varint of eleven bytes", "\x08"s + repeat("\x80", 10) + "\x01\x08\x01"s, 1},
      {"length of eleven bytes", "\x12"s + repeat("\x80", 10) + "\x00\x08\x01"s, 1},
      {"field number 0", "\x08\x01\x00\x01\x08\x01"s, 1},
      {"wire type 6", "\x08\x01\x0e\x08\x01"s, 1},
      {"wire type 7", "\x0f\x08\x01"s, 0},
      {"end of a group never started", "\x08\x01\x0c\x08\x01"s, 1},
      {"end of one group too many", "\x1b\x1c\x1c\x08\x01"s, 1},
      // The limit: reached is fine, passed refuses and stops counting.
      {"exactly the limit", repeat("\x12\x00"s, 3), 3, 3},
      {"one past the limit", repeat("\x12\x00"s, 4), 4, 3, false},
      {"far past the limit", repeat("\x12\x00"s, 10), 4, 3, false},
      {"group fields past the limit", "\x1b\x08\x01\x08\x01\x08\x01\x1c"s, 4, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, byte by byte, then cut after byte 1, 2, ...
    std::vector<std::vector<std::string>> feeds = {{c.bytes}, {}};
    // Fills the empty list just added, so it has to run before the cuts append more lists. For the
    // case without bytes the list stays empty and feed() is not called.
    for (char byte : c.bytes) feeds.back().push_back(std::string(1, byte));
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      feeds.push_back({c.bytes.substr(0, cut), c.bytes.substr(cut)});
    }
    for (std::size_t k = 0; k < feeds.size(); ++k) {
      // Feed 0 is the whole input, feed 1 goes byte by byte, and feed k from 2 on is cut after
      // byte k - 1.
      SCOPED_TRACE("feed " + std::to_string(k));
      const std::vector<std::string>& blocks = feeds[k];
      WireFieldCounter counter(c.limit);
      bool within = true;
      for (const std::string& block : blocks) {
        const bool now = counter.feed(block);
        // Passing the limit is final: after one feed() returned false, no later one may return
        // true.
        EXPECT_TRUE(within || !now) << "within the limit again";
        within = now;
      }
      EXPECT_EQ(within, c.within);
      EXPECT_EQ(counter.count(), c.count);
    }
  }
}

}  // namespace
}  // namespace morvik::archive
