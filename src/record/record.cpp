/*
 * Turns record declarations into flat field tables and works on plain C++ objects through them. A
 * RecordType's constructor merges the ancestors' fields and computes where each one lies inside
 * the object; reads and writes then go through read_value() and set_value() at those offsets.
 * validate() checks for required fields and hands over to construct(), which fills a default
 * instance from create(). dispatch() joins these steps: it dumps the source, maps names to the
 * target, constructs the target and runs the hook. Types are compared by address, so each must
 * stay where it was built.
 */
#include "record/record.h"

#include <cstdio>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "record/multi_parent_record.h"
#include "lib/text_utils.h"

namespace morvik::record {

// ---- values and types ----

const EnumInfo::Member* EnumInfo::by_value(std::int64_t v) const {
  // When several members share a value, the first one listed is returned.
  for (const auto& m : members) {
    if (m.value == v) return &m;
  }
  return nullptr;
}

const EnumInfo::Member* EnumInfo::by_text(std::string_view text) const {
  for (const auto& m : members) {
    // Members without a text are passed over, so an empty text finds nothing.
    if (!m.text.empty() && m.text == text) return &m;
  }
  return nullptr;
}

std::string value_text(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return lib::real_to_text(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const { return lib::bytes_to_hex(b); }
    std::string operator()(const EnumValue& e) const {
      const auto* m = e.info ? e.info->by_value(e.value) : nullptr;
      // A value that no member has prints as "Type.?", and one without enumeration info as "?.?".
      return fmt::format("{}.{}", e.info ? e.info->name : "?", m ? m->name : "?");
    }
    std::string operator()(const DateTime& t) const {
      const std::time_t tt = std::chrono::system_clock::to_time_t(t);
      std::tm tm{};
      // The time is shown in the local time zone, in whole seconds.
      localtime_r(&tt, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      return buf;
    }
  };
  return std::visit(Visitor{}, v);
}

std::string FieldType::name() const {
  std::string base;
  switch (kind) {
    case ValueKind::TEXT: base = "str"; break;
    case ValueKind::INTEGER: base = "int"; break;
    case ValueKind::REAL: base = "float"; break;
    case ValueKind::BOOL: base = "bool"; break;
    case ValueKind::BYTES: base = "bytes"; break;
    case ValueKind::DATETIME: base = "datetime"; break;
    case ValueKind::ENUM: base = enum_info ? std::string(enum_info->name) : "Enum"; break;
  }
  return optional ? "Optional[" + base + "]" : base;
}

// ---- metadata ----

MetaMap::MetaMap(std::initializer_list<std::pair<std::string, MetaValue>> items) {
  // Going through set() means that a key given twice keeps its first place and its last value.
  for (const auto& [k, v] : items) set(k, v);
}

const MetaValue* MetaMap::find(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void MetaMap::set(std::string key, MetaValue value) {
  for (auto& [k, v] : items_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(key), std::move(value));
}

bool MetaMap::empty() const { return items_.empty(); }

// Order counts: maps with the same entries in another order are not equal.
bool operator==(const MetaMap& a, const MetaMap& b) { return a.items_ == b.items_; }

FieldDef ArgExtra(FieldDef field, bool engineer_mode, const MetaMap& further) {
  for (const auto& [k, v] : further.items()) field.extra.set(k, v);
  // Set after the further markers, so the argument wins over an "engineer_mode" key among them.
  field.extra.set("engineer_mode", engineer_mode);
  return field;
}

bool FieldInfo::engineer_mode() const {
  const MetaValue* v = extra.find("engineer_mode");
  // The value must be tested, not just the key: ArgExtra() writes the marker with false too.
  return v && v->v == decltype(v->v){true};
}

std::string FieldInfo::time_unit() const {
  const MetaValue* v = extra.find("time_unit");
  const auto* unit = v ? std::get_if<std::string>(&v->v) : nullptr;
  return unit ? *unit : std::string();
}

// The first entry of that name wins. An entry holding "no value" still counts as found; null means
// that the name is absent.
const Value* find_value(const ValueMap& m, std::string_view name) {
  for (const auto& [k, v] : m) {
    if (k == name) return &v;
  }
  return nullptr;
}

// ---- record types ----

namespace {

// C3 linearisation of a type with the given parents.
RecordTypeList c3(const RecordType* self, const RecordTypeList& parents) {
  // The lists to merge are each parent's linearisation and the parent list itself. For D with
  // parents B and C, both derived from A, they are [B A], [C A] and [B C]. B is taken first; A
  // must then wait because it is in the tail of [C A], so C comes next and the result is D B C A.
  std::vector<RecordTypeList> seqs;
  for (const RecordType* p : parents) seqs.push_back(p->mro());
  seqs.push_back(parents);
  RecordTypeList out{self};
  for (;;) {
    // Empty lists must go first, since the code below takes front() and begin() + 1 of each list.
    std::erase_if(seqs, [](const RecordTypeList& s) { return s.empty(); });
    if (seqs.empty()) return out;
    const RecordType* candidate = nullptr;
    for (const auto& s : seqs) {
      const RecordType* head = s.front();
      bool in_tail = false;
      for (const auto& other : seqs) {
        if (std::find(other.begin() + 1, other.end(), head) != other.end()) in_tail = true;
      }
      if (!in_tail) {
        candidate = head;
        break;
      }
    }
    // No head is free when the orders contradict each other. Parents A, B with B derived from A
    // give [A], [B A] and [A B], where A and B each stand in a tail.
    if (!candidate) {
      std::string names;
      for (const RecordType* p : parents) names += (names.empty() ? "" : ", ") + p->name();
      throw error::TypeError(
          fmt::format("Cannot create a consistent method resolution order (MRO) for bases {}", names));
    }
    out.push_back(candidate);
    for (auto& s : seqs) {
      if (s.front() == candidate) s.erase(s.begin());
    }
  }
}

std::string validation_message(const std::string& type, const std::vector<std::pair<std::string, std::string>>& errs) {
  std::string msg = fmt::format("{} validation error{} for {}", errs.size(), errs.size() == 1 ? "" : "s", type);
  for (const auto& [field, what] : errs) msg += fmt::format("\n{}\n  {}", field, what);
  return msg;
}

std::string type_mismatch(const FieldType& t) { return fmt::format("Input should be a valid {}", t.name()); }

}  // namespace

RecordType::RecordType(Draft draft)
    : name_(std::move(draft.name)),
      parents_(std::move(draft.parents)),
      cpp_type_(draft.cpp_type),
      make_(std::move(draft.make)),
      copy_(std::move(draft.copy)),
      post_dispatch_(std::move(draft.post_dispatch)),
      require_same_type_(draft.require_same_type),
      multi_base_root_(draft.multi_base_root) {
  mro_ = c3(this, parents_);
  // Done before the copy to own_, so that the stored declarations, and the merged fields copied
  // from them, name this type.
  for (auto& f : draft.own) f.declared_in = this;
  own_ = draft.own;

  // Storages of every inherited field, moved into this type's frame; then this type's own.
  std::map<std::string, std::vector<Storage>> storages;
  for (std::size_t i = 0; i < parents_.size(); ++i) {
    for (const FieldInfo& f : parents_[i]->fields()) {
      auto& list = storages[f.name];
      for (Storage s : f.storages) {
        // A parent's offsets count from the start of that parent. A member at 8 in a parent that
        // lies at 32 is at 40 here.
        s.offset += draft.parent_offsets[i];
        const bool seen = std::any_of(list.begin(), list.end(), [&](const Storage& o) { return o.offset == s.offset; });
        // One member can arrive twice, for instance when the parent list names a type and also
        // that type's base; it is stored once per offset.
        if (!seen) list.push_back(s);
      }
    }
  }
  for (const FieldInfo& f : draft.own) {
    auto& list = storages[f.name];
    const Storage& s = f.storages.front();
    // A redeclared inherited member keeps its storage; a new member becomes the first one.
    const bool seen = std::any_of(list.begin(), list.end(), [&](const Storage& o) { return o.offset == s.offset; });
    // The front place matters because read_value() looks at the first storage only.
    if (!seen) list.insert(list.begin(), s);
  }

  // Field order: walk the linearisation from the most basic type on; a field keeps the place of
  // its first appearance and takes the declaration of the first type in the linearisation (the
  // most derived) that declares it.
  auto own_fields_of = [](const RecordType* t) {
    std::vector<const FieldInfo*> out;
    for (const auto& f : t->own_) out.push_back(&f);
    return out;
  };
  std::vector<std::string> order;
  // Continuing the example D B C A: if A declares x, B y, C z, and D x and w, the walk runs A, C,
  // B, D and gives x, z, y, w. The declaration of x then comes from D.
  for (auto it = mro_.rbegin(); it != mro_.rend(); ++it) {
    for (const FieldInfo* f : own_fields_of(*it)) {
      if (std::find(order.begin(), order.end(), f->name) == order.end()) order.push_back(f->name);
    }
  }
  for (const std::string& name : order) {
    const FieldInfo* decl = nullptr;
    for (const RecordType* t : mro_) {
      for (const FieldInfo* f : own_fields_of(t)) {
        // The inner loop runs on, so if one type declares a name twice, the later declaration is
        // used.
        if (f->name == name) decl = f;
      }
      if (decl) break;
    }
    FieldInfo merged = *decl;
    // The copied declaration still has offsets of the type that declared it; they are replaced by
    // those for this type's layout.
    merged.storages = storages[name];
    fields_.push_back(std::move(merged));
  }

  // The hidden-field checks found on an ancestor serve this type too.
  for (std::size_t i = 1; i < mro_.size() && !checks_owner_; ++i) checks_owner_ = mro_[i]->checks_owner_;

  // The hook runs last because it reads fields_ and mro_, and because it keeps a checks_owner_
  // already found on an ancestor.
  bool multi_base = false;
  for (std::size_t i = 1; i < mro_.size(); ++i) multi_base |= mro_[i]->multi_base_root_;
  if (multi_base) MultiBaseHook::run(*this);
}

const FieldInfo* RecordType::find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::vector<std::string> RecordType::field_names() const {
  std::vector<std::string> out;
  for (const auto& f : fields_) out.push_back(f.name);
  return out;
}

// A type counts as a subtype of itself.
bool RecordType::is_subtype_of(const RecordType& other) const {
  return std::find(mro_.begin(), mro_.end(), &other) != mro_.end();
}

// The nearest type in the linearisation that sets the switch decides, so a setting passes down to
// derived types until one of them sets it again.
bool RecordType::require_same_type() const {
  for (const RecordType* t : mro_) {
    if (t->require_same_type_) return *t->require_same_type_;
  }
  return true;
}

// `object` must point to a complete object of exactly this type, as the offsets hold for its
// layout alone.
Value RecordType::read_value(const void* object, const FieldInfo& field) const {
  const Storage& s = field.storages.front();
  return s.get(static_cast<const char*>(object) + s.offset);
}

void RecordType::set_value(void* object, const FieldInfo& field, const Value& value) const {
  for (const Storage& s : field.storages) {
    if (!s.set(static_cast<char*>(object) + s.offset, value)) {
      // The storage's own type is named, as storages of one field may differ in type when the
      // same-type check is off.
      throw ValidationError(validation_message(name_, {{field.name, type_mismatch(s.type)}}));
    }
  }
}

ValueMap RecordType::dump(const void* object, const std::set<std::string>& exclude) const {
  std::set<std::string> leave_out = exclude;
  // The hidden names come from the owner of the checks, which may be an ancestor.
  if (checks_owner_) leave_out.insert(checks_owner_->hidden_fields_.begin(), checks_owner_->hidden_fields_.end());
  ValueMap out;
  for (const auto& f : fields_) {
    if (!leave_out.contains(f.name)) out.emplace_back(f.name, read_value(object, f));
  }
  return out;
}

// The record keeps a pointer to this type, so the type must outlive it.
AnyRecord RecordType::create() const { return AnyRecord(this, make_()); }

AnyRecord RecordType::construct(const ValueMap& values) const {
  AnyRecord r = create();
  std::vector<std::pair<std::string, std::string>> errs;
  for (const auto& f : fields_) {
    if (const Value* v = find_value(values, f.name)) {
      try {
        set_value(r.get(), f, *v);
      } catch (const ValidationError&) {
        // Caught for each field so that one error can list all values that do not fit.
        errs.emplace_back(f.name, type_mismatch(f.type));
      }
    }
  }
  if (!errs.empty()) throw ValidationError(validation_message(name_, errs));
  return r;
}

AnyRecord RecordType::validate(const ValueMap& values) const {
  std::vector<std::pair<std::string, std::string>> errs;
  for (const auto& f : fields_) {
    // Only absence counts as missing. A field given as "no value" passes here, and construct()
    // then accepts it for an optional field or refuses it for a plain one. Missing fields are
    // reported before any value's type is looked at.
    if (f.required && !find_value(values, f.name)) errs.emplace_back(f.name, "Field required");
  }
  if (!errs.empty()) throw ValidationError(validation_message(name_, errs));
  return construct(values);
}

Value RecordType::get_attr(const void* object, std::string_view name) const {
  if (checks_owner_) {
    const auto& hidden = checks_owner_->hidden_fields_;
    // Checked ahead of the lookup, so a hidden field gives a TypeError although it is in the
    // table.
    if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) {
      throw error::TypeError(fmt::format("Field '{}' is hidden on {}.", name, checks_owner_->name_));
    }
  }
  const FieldInfo* f = find(name);
  if (!f) throw error::ValueError(fmt::format("'{}' object has no attribute '{}'", name_, name));
  return read_value(object, *f);
}

void RecordType::set_attr(void* object, std::string_view name, const Value& value) const {
  if (checks_owner_) {
    // Printed before the hidden check, so a refused write shows up as well; types without a checks
    // owner print nothing.
    lib::print_line(fmt::format("Setting attribute: {}", name));
    const auto& hidden = checks_owner_->hidden_fields_;
    if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) {
      throw error::TypeError(fmt::format("Field '{}' is hidden on {}.", name, checks_owner_->name_));
    }
  }
  const FieldInfo* f = find(name);
  if (!f) throw error::ValueError(fmt::format("\"{}\" object has no field \"{}\"", name_, name));
  set_value(object, *f, value);
}

AnyRecord RecordType::dispatch(const void* object, const RecordType& target) const {
  // Hidden fields are left out of the dump, so they are not passed on by name, and a rule that
  // starts from one is skipped below.
  const ValueMap data = dump(object);
  ValueMap view;
  for (const auto& [k, v] : data) {
    if (target.find(k)) view.emplace_back(k, v);
  }
  for (const DirectFieldRule& rule : direction_rules_) {
    // The target must be listed itself; a type derived from a listed one does not match.
    if (std::find(rule.targets.begin(), rule.targets.end(), &target) == rule.targets.end()) continue;
    const Value* v = find_value(data, rule.src_name);
    if (!v) continue;
    bool replaced = false;
    for (auto& [k, existing] : view) {
      // A rule wins over a field shared by name. With a = 1, b = 2 and a rule from a to b, a
      // target that has only b starts with b = 2 and ends with b = 1.
      if (k == rule.target_name) existing = *v, replaced = true;
    }
    if (!replaced) view.emplace_back(rule.target_name, *v);
  }
  // construct() is used here instead of validate(), because the hook may still supply required
  // fields that the view lacks.
  AnyRecord t = target.construct(view);
  // A C++ field always holds something, so "no value" is a required field that neither the view
  // nor the hook gave one: the hook gives a value by writing the field, which shows as a change.
  std::vector<const FieldInfo*> unset;
  std::vector<Value> before;
  for (const auto& f : target.fields_) {
    if (f.required && !find_value(view, f.name)) {
      unset.push_back(&f);
      before.push_back(target.read_value(t.get(), f));
    }
  }
  if (post_dispatch_) {
    post_dispatch_(object, t);
    // The values below are read at the target's offsets, which would be wrong for a record of
    // another type.
    error::ensure(&t.type() == &target, "the post-dispatch hook must keep the target's type");
  }
  std::vector<std::pair<std::string, std::string>> errs;
  for (std::size_t i = 0; i < unset.size(); ++i) {
    // A hook that writes the value already there does not count: if the default is 0 and it writes
    // 0, the field is still reported as missing.
    if (target.read_value(t.get(), *unset[i]) == before[i]) errs.emplace_back(unset[i]->name, "Field required");
  }
  if (!errs.empty()) throw ValidationError(validation_message(target.name_, errs));
  return t;
}

}  // namespace morvik::record
