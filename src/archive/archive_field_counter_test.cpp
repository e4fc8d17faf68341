#include "archive/archive_field_counter.h"

#include <gtest/gtest.h>

#include <google/protobuf/unknown_field_set.h>

#include <string>
#include <vector>

#include "archive/qvr_isp.pb.h"

namespace morvik::archive {
namespace {

using namespace std::string_literals;
namespace pb = google::protobuf;

std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// What the runtime kept as unknown, fields inside unknown groups included.
std::uint64_t unknown_fields(const pb::UnknownFieldSet& set) {
  std::uint64_t n = 0;
  for (int i = 0; i < set.field_count(); ++i) {
    ++n;
    if (set.field(i).type() == pb::UnknownField::TYPE_GROUP) n += unknown_fields(set.field(i).group());
  }
  return n;
}

std::uint64_t unknown_fields(const pb::Message& message) {
  const pb::Reflection* reflection = message.GetReflection();
  std::uint64_t n = unknown_fields(reflection->GetUnknownFields(message));
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int k = 0; k < reflection->FieldSize(message, field); ++k) {
        n += unknown_fields(reflection->GetRepeatedMessage(message, field, k));
      }
    } else {
      n += unknown_fields(reflection->GetMessage(message, field));
    }
  }
  return n;
}

struct Case {
  const char* name;
  std::string bytes;
  bool parses;  // by the runtime
  std::uint64_t commands;
  std::uint64_t unknown;
  std::uint64_t max_commands = 1000;
  std::uint64_t max_unknown = 1000;
  bool within = true;
};

// Every case is fed whole, byte by byte, and in two parts cut at each position: the state
// carries across blocks wherever the stream cuts them. Where the runtime parses the bytes and no
// limit was passed, what it kept agrees with the counts; where the count ends early, the
// runtime refuses the bytes.
TEST(ArchiveFieldCounter, CountsTheCommandsAndWhatTheRuntimeKeepsAsUnknown) {
  const std::string tags = repeat("\x4a\x00"s, 4);  // unknown fields, if they were read as fields
  // A command whose flash load holds an image and an unknown field beside it, three messages deep.
  const std::string deep = "\x12\x0e\x12\x0c\x0a\x0a\x0a\x08"s + "\x0a\x04\x4a\x00\x4a\x00"s + "\x10\x00"s;
  const std::vector<Case> cases = {
      {"nothing", "", true, 0, 0},
      {"empty commands", repeat("\x12\x00"s, 5), true, 5, 0},
      {"the meta is no command", "\x0a\x00\x12\x00\x0a\x00"s, true, 1, 0},
      {"known fields of every kind", "\x0a\x0f\x0a\x04sig1\x12\x02\x0a\x00\x18\x80\x20\x28\x01"s, true, 0, 0},
      {"an image is passed over", "\x12\x12\x12\x10\x0a\x0e\x0a\x0a\x0a\x08"s + tags + "\x10\x01"s, true, 1, 0},
      {"a string is passed over", "\x0a\x0a\x0a\x08"s + tags, true, 0, 0},
      {"unknown and nested known fields", deep + deep, true, 2, 2},
      {"unknown fields of every wire type",
       "\x18\x01\x21"s + std::string(8, '\x08') + "\x2a\x02\x08\x01\x35\x08\x08\x08\x08"s, true, 0, 4},
      {"unknown fields in a command", "\x12\x08"s + tags + "\x12\x00"s, true, 2, 4},
      {"unknown field of a length of two bytes", "\x12\x83\x01\x4a\x80\x01"s + std::string(128, '\x08'), true, 1, 1},
      {"a command of 64 unknown fields", "\x12\x80\x01"s + repeat("\x4a\x00"s, 64) + "\x12\x00"s, true, 2, 64},
      {"declared fields on another wire type",
       "\x10\x00\x0d\x00\x00\x00\x00\x12\x02\x10\x05\x0a\x04\x1a\x02\x08\x01"s, true, 1, 4},
      {"an unknown group and its fields", "\x1b\x08\x01\x12\x00\x0d\x00\x00\x00\x00\x1c\x12\x00"s, true, 1, 4},
      {"nested unknown groups", "\x1b\x23\x08\x01\x24\x1c\x10\x00"s, true, 0, 4},
      {"the script as a group", "\x13\x12\x00\x14"s, true, 0, 2},
      {"a group in a command", "\x12\x06\x4b\x08\x01\x4c\x48\x00"s, true, 1, 3},
      {"tag of five bytes", "\x92\x80\x80\x80\x00\x00"s, true, 1, 0},
      {"tag of five bytes beyond 32 bits", "\x92\x80\x80\x80\x70\x00"s, true, 1, 0},
      {"varint of ten bytes", "\x18"s + repeat("\x80", 9) + "\x01\x18\x01"s, true, 0, 2},
      {"a group never closed", "\x1b\x08\x01"s, false, 0, 2},
      // What the runtime refuses ends the count.
      {"tag of six bytes", "\x92\x80\x80\x80\x80\x00\x18\x01"s, false, 0, 0},
      {"varint of eleven bytes", "\x18"s + repeat("\x80", 10) + "\x01\x18\x01"s, false, 0, 1},
      {"length of eleven bytes", "\x2a"s + repeat("\x80", 10) + "\x00\x18\x01"s, false, 0, 1},
      {"field number 0", "\x18\x01\x00\x01\x18\x01"s, false, 0, 1},
      {"field number 0 with a wire type", "\x18\x01\x02\x00\x18\x01"s, false, 0, 1},
      {"wire type 6", "\x18\x01\x0e\x18\x01"s, false, 0, 1},
      {"wire type 7", "\x0f\x18\x01"s, false, 0, 0},
      {"end of a group never started", "\x18\x01\x0c\x18\x01"s, false, 0, 1},
      {"end of one group too many", "\x1b\x1c\x1c\x18\x01"s, false, 0, 1},
      {"end of a group in a command", "\x12\x03\x18\x01\x1c\x18\x01"s, false, 1, 1},
      {"a group open at the end of its command", "\x12\x01\x4b\x18\x01\x1c"s, false, 1, 1},
      {"a message past the end of its parent", "\x12\x02\x0a\x06"s + repeat("\x4a\x00"s, 3), false, 1, 0},
      {"a payload past the end of its message", "\x12\x02\x4a\x06"s + repeat("\x4a\x00"s, 3), false, 1, 1},
      {"a tag across the end of its message", "\x12\x01\xc8\x00\x00"s + tags, false, 1, 0},
      {"a varint across the end of its message", "\x12\x02\x48\x80\x01"s + tags, false, 1, 1},
      {"a fixed value across the end of its message", "\x12\x02\x4d\x00\x00\x00\x00"s + tags, false, 1, 1},
      // The limits: reached is fine, passed refuses and stops counting.
      {"exactly the commands", "\x0a\x00"s + repeat("\x12\x00"s, 3), true, 3, 0, 3},
      {"one command too many", repeat("\x12\x00"s, 4), true, 4, 0, 3, 1000, false},
      {"far too many commands", repeat("\x12\x00"s, 10), true, 4, 0, 3, 1000, false},
      {"exactly the unknown fields", "\x12\x06\x4a\x00\x4a\x00\x4a\x00"s, true, 1, 3, 1000, 3},
      {"one unknown field too many", "\x12\x10"s + tags + tags, true, 1, 4, 1000, 3, false},
      {"unknown fields of groups too many", "\x1b\x08\x01\x08\x01\x08\x01\x1c\x08\x01"s, true, 0, 4, 1000, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Archive parsed;
    ASSERT_EQ(parsed.ParseFromString(c.bytes), c.parses);
    if (c.parses && c.within) {
      EXPECT_EQ(static_cast<std::uint64_t>(parsed.script_size()), c.commands);
      EXPECT_EQ(unknown_fields(parsed), c.unknown);
    }
    // Whole, byte by byte, then cut after byte 1, 2, ...
    std::vector<std::vector<std::string>> feeds = {{c.bytes}, {}};
    for (char byte : c.bytes) feeds.back().push_back(std::string(1, byte));
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      feeds.push_back({c.bytes.substr(0, cut), c.bytes.substr(cut)});
    }
    for (std::size_t k = 0; k < feeds.size(); ++k) {
      SCOPED_TRACE("feed " + std::to_string(k));
      ArchiveFieldCounter counter(c.max_commands, c.max_unknown);
      bool within = true;
      for (const std::string& block : feeds[k]) {
        const bool now = counter.feed(block);
        EXPECT_TRUE(within || !now) << "within the limits again";
        within = now;
      }
      EXPECT_EQ(within, c.within);
      EXPECT_EQ(counter.commands(), c.commands);
      EXPECT_EQ(counter.unknown_fields(), c.unknown);
    }
  }
}

// The counter gives each declared field one wire type. A repeated number field could also come
// packed (proto3's default form), which it would count as unknown: the schema must have none.
TEST(ArchiveFieldCounter, TheSchemaHasNoFieldThatCouldBePacked) {
  std::vector<const pb::Descriptor*> types = {Archive::descriptor()};
  for (std::size_t t = 0; t < types.size(); ++t) {
    for (int i = 0; i < types[t]->nested_type_count(); ++i) types.push_back(types[t]->nested_type(i));
    for (int i = 0; i < types[t]->field_count(); ++i) {
      const pb::FieldDescriptor* field = types[t]->field(i);
      EXPECT_FALSE(field->is_packable()) << field->full_name();
    }
  }
  EXPECT_GT(types.size(), 10u);  // the nested types were reached
}

}  // namespace
}  // namespace morvik::archive
