// Counts the outermost fields of a protobuf message while its bytes stream past, keeping none of
// them: what a length-delimited field holds is skipped, the fields inside a group count too. The
// parser builds an object for every field, so the count bounds its memory where the file's
// length cannot (two bytes make an empty command).
//
//   WireFieldCounter counter(1'048'577);
//   if (!counter.feed(block)) ...   // more than the limit: refuse the input
//
// Input that no parser accepts (a varint too long, field number 0, wire type 6 or 7, the end of
// a group that never started) ends the count where it stands: the parser refuses it anyway.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvik::archive {

class WireFieldCounter {
 public:
  explicit WireFieldCounter(std::uint64_t limit) : limit_(limit) {}

  // Scans the next bytes of the message; returns within_limit().
  bool feed(std::string_view bytes);
  // False once more than the limit were counted; the count stops there.
  bool within_limit() const { return count_ <= limit_; }
  std::uint64_t count() const { return count_; }

 private:
  enum class Expect { TAG, VARINT, LENGTH, SKIP, NOTHING };
  void on_tag(std::uint64_t tag);

  std::uint64_t limit_;
  std::uint64_t count_ = 0;
  Expect expect_ = Expect::TAG;
  std::uint64_t value_ = 0;  // the varint read so far
  int varint_bytes_ = 0;
  std::uint64_t skip_ = 0;   // bytes of a fixed-size or length-delimited value still to pass
  std::uint64_t depth_ = 0;  // groups open
};

}  // namespace morvik::archive
