/*
 * Writes direction and hide markers into the metadata of field declarations, and reads them back
 * when a record type is constructed. RecordType's constructor calls MultiBaseHook::run() once the
 * field table and the linearisation are complete. run() stores the rules and hidden names on the
 * type, then compares field types across its ancestors and reports all conflicts in one TypeError.
 * The stored results later steer dispatch(), dump() and attribute access in RecordType.
 */
#include "record/multi_parent_record.h"

#include <map>

#include <fmt/format.h>

#include "logger/logging.h"

namespace morvik::record {
namespace {

logging::Logger& log() {
  static logging::Logger& l = logging::get_logger("lib.mutil_pydantic_inherit_base");
  return l;
}

// Gives {"direction": {"target_name", "src_name", "targets"}}, the keys that MultiBaseHook::run()
// looks up. An absent src_name is stored as None, which run() takes as the marked field's own
// name.
MetaMap direction_marker(const std::string& target_name, const RecordTypeList& targets,
                         const std::optional<std::string>& src_name) {
  MetaMap inner;
  inner.set("target_name", target_name);
  inner.set("src_name", src_name ? MetaValue(*src_name) : MetaValue());
  inner.set("targets", targets);
  MetaMap outer;
  outer.set("direction", inner);
  return outer;
}

}  // namespace

// The root has no fields of its own. Its flag is looked for on ancestors only, so derived types
// are checked but the root itself is not.
const RecordType& MultiPydanticInheritBase::type() {
  static const RecordType t = RecordBuilder<MultiPydanticInheritBase>("MultiPydanticInheritBase").multi_base_root().build();
  return t;
}

// A null `dst` counts as empty and a null `src` adds nothing. For example, {"direction":
// {"src_name": "a"}} merged with {"direction": {"src_name": "b", "target_name": "c"}} gives one
// direction map with src_name "b" and target_name "c".
MetaMap _merge_json_extra(const MetaMap* dst, const MetaMap* src) {
  MetaMap out = dst ? *dst : MetaMap{};
  if (!src) return out;
  for (const auto& [key, value] : src->items()) {
    const MetaValue* held = out.find(key);
    if (held && held->map() && value.map()) {
      // `held` points into `out`, so the merge works on a copy, which then replaces the held
      // value.
      MetaMap merged = *held->map();
      for (const auto& [k, v] : value.map()->items()) merged.set(k, v);
      out.set(key, merged);
    } else {
      out.set(key, value);
    }
  }
  return out;
}

FieldDef Field(const FieldArgs& args) {
  MetaMap metadata = args.json_schema_extra;
  if (args.target_name) {
    const MetaMap marker = direction_marker(*args.target_name, args.targets, args.src_name);
    // The marker is merged last, so it wins over the same keys in the caller's metadata.
    metadata = _merge_json_extra(&metadata, &marker);
  }
  if (args.hide) {
    const MetaMap marker{{"hide", true}};
    metadata = _merge_json_extra(&metadata, &marker);
  }
  return FieldDef{args.required, args.description, std::move(metadata)};
}

FieldDef DirectField(std::string target_name, RecordTypeList targets, std::optional<std::string> src_name, bool required,
                     const MetaMap& json_schema_extra, std::string description) {
  const MetaMap marker = direction_marker(target_name, targets, src_name);
  FieldArgs args;
  args.required = required;
  args.description = std::move(description);
  // The marker goes in through the metadata; args.target_name stays unset, so Field() does not
  // write a second one.
  args.json_schema_extra = _merge_json_extra(&json_schema_extra, &marker);
  return Field(args);
}

FieldDef HideField(bool required, const MetaMap& json_schema_extra, std::string description) {
  const MetaMap marker{{"hide", true}};
  FieldArgs args;
  args.required = required;
  args.description = std::move(description);
  args.json_schema_extra = _merge_json_extra(&json_schema_extra, &marker);
  return Field(args);
}

void MultiBaseHook::run(RecordType& r) {
  const std::string frame(20, '=');
  log().debug("{}Start checking `{}` for multi-base model inherit{}", frame, r.name(), frame);

  // Markers over the whole field table.
  std::vector<std::string> hidden;
  std::vector<DirectFieldRule> rules;
  std::map<const RecordType*, std::map<std::string, const DirectFieldRule*>> lookup;
  for (const FieldInfo& f : r.fields()) {
    // Only a bool true hides a field; an integer 1 or a text does not.
    if (const MetaValue* h = f.extra.find("hide"); h && h->v == decltype(h->v){true}) hidden.push_back(f.name);
    const MetaValue* d = f.extra.find("direction");
    const MetaMap* marker = d ? d->map() : nullptr;
    const MetaValue* target_name = marker ? marker->find("target_name") : nullptr;
    // A direction entry that is no mapping, or has no target_name, makes no rule; a target_name
    // that is not text is an error.
    if (!target_name) continue;
    const auto* target_text = std::get_if<std::string>(&target_name->v);
    if (!target_text) throw ValidationError(fmt::format("1 validation error for DirectFieldRule\ntarget_name\n  Input should be a valid string"));
    DirectFieldRule rule;
    rule.attr_name = f.name;
    rule.src_name = f.name;
    if (const MetaValue* src = marker->find("src_name")) {
      if (const auto* s = std::get_if<std::string>(&src->v); s && !s->empty()) rule.src_name = *s;
    }
    rule.src_annotation = f.type;
    rule.target_name = *target_text;
    if (const MetaValue* targets = marker->find("targets")) {
      if (const auto* l = std::get_if<RecordTypeList>(&targets->v)) rule.targets = *l;
    }
    rules.push_back(rule);
  }
  r.direction_rules_ = rules;
  r.hidden_fields_ = hidden;
  for (const DirectFieldRule& rule : r.direction_rules_) {
    for (const RecordType* t : rule.targets) {
      // The pointer refers to an element of r.direction_rules_, so that vector must not change
      // while `lookup` is in use. If two rules feed the same field of one target, the later one is
      // kept here.
      lookup[t][rule.target_name] = &rule;
      log().debug("Direction `{}({})` -> `{}({})` added", rule.src_name, r.name(), rule.target_name, t->name());
    }
  }

  // Parent walk.
  std::vector<std::string> errors;
  // A list instead of a map keeps names in the order they were first seen, and so the conflict
  // messages too.
  std::vector<std::pair<std::string, std::vector<std::pair<const RecordType*, const FieldInfo*>>>> seen;
  // The returned reference holds only until the next new name is added, as that may move the list;
  // callers use it at once.
  auto seen_entry = [&](const std::string& name) -> auto& {
    for (auto& [k, v] : seen) {
      if (k == name) return v;
    }
    seen.emplace_back(name, std::vector<std::pair<const RecordType*, const FieldInfo*>>{});
    return seen.back().second;
  };
  // Index 0 is the type itself and is skipped. Each ancestor brings its full field table, so a
  // field from a shared ancestor is entered once for each type that carries it.
  for (std::size_t i = 1; i < r.mro().size(); ++i) {
    const RecordType* p = r.mro()[i];
    const auto lk = lookup.find(p);
    for (const FieldInfo& f : p->fields()) {
      const DirectFieldRule* rule = nullptr;
      if (lk != lookup.end()) {
        if (auto it = lk->second.find(f.name); it != lk->second.end()) rule = it->second;
      }
      if (!rule) {
        seen_entry(f.name).emplace_back(p, &f);
        log().debug("See the field `{}` from `{}`", f.name, p->name());
        continue;
      }
      // The parent's field is filed under the name of the field that feeds it. With a rule from
      // `a` to `b` of P, the `b` of P is compared with the `a` of other parents.
      seen_entry(rule->src_name).emplace_back(p, &f);
      log().debug("See the field `{}(<- {})` from `{}`", f.name, rule->src_name, p->name());
      if (!(rule->src_annotation == f.type)) {
        errors.push_back(fmt::format("Direct field '{}' type mismatch: [{} in {}] vs [{} in {}]", rule->src_name,
                                     rule->src_annotation.name(), r.name(), f.type.name(), p->name()));
      }
    }
  }

  // The switch turns off only this comparison; direction mismatches found above are still
  // reported. The first type seen for a name is the reference for the others.
  if (r.require_same_type()) {
    for (const auto& [name, entries] : seen) {
      for (std::size_t k = 1; k < entries.size(); ++k) {
        if (!(entries[k].second->type == entries[0].second->type)) {
          errors.push_back(fmt::format("Same field '{}' but type mismatch: [{} in {}] vs [{} in {}]", name,
                                       entries[0].second->type.name(), entries[0].first->name(),
                                       entries[k].second->type.name(), entries[k].first->name()));
        }
      }
    }
  }
  if (!errors.empty()) {
    std::string msg = r.name() + " conflicts:";
    for (const auto& e : errors) msg += "\n- " + e;
    // Thrown out of RecordType's constructor, so a type with conflicts never comes into being.
    throw error::TypeError(msg);
  }

  // An owner taken over from an ancestor stays in place, and that ancestor's hidden list is then
  // the one consulted.
  if (!r.hidden_fields_.empty() && !r.checks_owner_) r.checks_owner_ = &r;
  log().debug("{}End checking `{}` for multi-base model inherit{}", frame, r.name(), frame);
}

}  // namespace morvik::record
