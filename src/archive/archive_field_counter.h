// Counts, while the bytes of an Archive stream past and without keeping any of them, the fields
// whose number its parsed form does not bound: the commands of the script, and every field the
// runtime keeps as unknown at any depth. The parser builds an object for each, so these counts
// bound its memory where the file's length cannot (two bytes make an empty command or an empty
// unknown field). Other fields do not add up: a repeated singular field merges or replaces.
//
//   ArchiveFieldCounter counter(1'048'576, 1'048'576);
//   if (!counter.feed(block)) ...   // past a limit: refuse the input
//
// The walk follows the schema: it descends into the declared message fields, passes over the
// payload of a string or bytes field without reading it (an image may be gigabytes), and counts
// as unknown a field of an undeclared number, a declared field on another wire type than its own,
// and every field inside an unknown group. The schema is proto3, so it declares no groups. Only a
// repeated field of numbers can be packed (proto3 packs them by default, and the runtime takes
// either form), but the schema's one repeated field is the script, of messages: each declared
// field has exactly one wire type. A repeated number field added to the schema must be counted
// in both forms here (the counter's test checks that there is none).
//
// Input that the parser refuses (field number 0, wire type 6 or 7, a varint too long, a length
// past the end of the message around it, the end of a group that never started) ends the count
// where it stands.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace morvik::archive {

class ArchiveFieldCounter {
 public:
  ArchiveFieldCounter(std::uint64_t max_commands, std::uint64_t max_unknown_fields);

  // Scans the next bytes of the archive; returns within_limits().
  bool feed(std::string_view bytes);
  // False once either count passed its limit; counting stops there.
  bool within_limits() const { return commands_ <= max_commands_ && unknown_fields_ <= max_unknown_fields_; }
  std::uint64_t commands() const { return commands_; }
  std::uint64_t unknown_fields() const { return unknown_fields_; }

 private:
  enum class Expect { TAG, VARINT, LENGTH, SKIP, NOTHING };
  // A message being read: its type and the stream position where its bytes end.
  struct Frame {
    const google::protobuf::Descriptor* type;
    std::uint64_t end;
  };

  void on_tag(std::uint32_t tag);
  void on_length(std::uint64_t length);
  void skip(std::uint64_t bytes);

  std::uint64_t max_commands_;
  std::uint64_t max_unknown_fields_;
  const google::protobuf::FieldDescriptor* script_;
  std::uint64_t commands_ = 0;
  std::uint64_t unknown_fields_ = 0;

  std::vector<Frame> frames_;       // the archive, then the messages open inside it
  std::uint64_t unknown_groups_ = 0;  // open in the innermost message; what they hold is unknown
  std::uint64_t position_ = 0;      // bytes scanned
  Expect expect_ = Expect::TAG;
  std::uint64_t value_ = 0;  // the varint read so far
  int varint_bytes_ = 0;
  std::uint64_t skip_ = 0;  // bytes of a value still to pass
  // The type of the length-delimited field whose length comes next, null if it is passed over.
  const google::protobuf::Descriptor* descend_into_ = nullptr;
};

}  // namespace morvik::archive
