// Base of record types declared with several parent record types. When such a type is
// declared it collects the direction and hide markers of its fields, checks that a field
// inherited from several parents has one declared type everywhere (and that a direction-marked
// field matches the parent field it feeds), and makes hidden fields unreadable, unwritable and
// absent from dumps.
#pragma once

#include <optional>
#include <string>

#include "record/record.h"

namespace morvik::record {

struct MultiPydanticInheritBase {
  static const RecordType& type();
};

struct FieldArgs {
  bool required = false;
  std::string description;
  std::optional<std::string> target_name;  // writes a direction marker when set (even empty)
  RecordTypeList targets;
  std::optional<std::string> src_name;
  bool hide = false;
  MetaMap json_schema_extra;
};

// A field declaration with the optional direction and hide markers.
FieldDef Field(const FieldArgs& args = {});
// A field that feeds `target_name` of the record types `targets`.
FieldDef DirectField(std::string target_name, RecordTypeList targets, std::optional<std::string> src_name = std::nullopt,
                     bool required = false, const MetaMap& json_schema_extra = {}, std::string description = {});
// A hidden field.
FieldDef HideField(bool required = false, const MetaMap& json_schema_extra = {}, std::string description = {});

// Merges `src` into a copy of `dst`: a key whose old and new values are both mappings gets the
// old entries followed by the new ones (one level deep); otherwise the new value replaces the
// old one. A present key keeps its place; new keys go to the end.
MetaMap _merge_json_extra(const MetaMap* dst, const MetaMap* src);

// The declaration check, run for every record type derived from MultiPydanticInheritBase.
struct MultiBaseHook {
  static void run(RecordType& r);
};

}  // namespace morvik::record
