// Typed records: plain structs with a static table of field descriptors.
//
// One table per record type drives command-line options, CSV columns and record checks:
//   struct TaskXmodemContextBase {
//     std::string xmodem_serial;
//     std::string ram_image = "binfile/morvik.bin";
//     bool xmodem_128 = false;
//     static const record::RecordType& type();
//   };
//   const record::RecordType& TaskXmodemContextBase::type() {
//     static const record::RecordType t = record::RecordBuilder<TaskXmodemContextBase>("TaskXmodemContextBase")
//         .field("xmodem_serial", &TaskXmodemContextBase::xmodem_serial, record::required,
//                "Serial port for morvik communication")
//         .field("ram_image", &TaskXmodemContextBase::ram_image, "Path to morvik binary file")
//         .field("xmodem_128", &TaskXmodemContextBase::xmodem_128, "Use XMODEM128 instead of XMODEM1k",
//                record::engineer_mode)
//         .build();
//     return t;
//   }
//
// Defaults are the values of a default-constructed struct: a field's default is what the
// declaring type's constructor leaves in it, so a child that declares an inherited field again
// sets the new default in its own constructor. A child lists its parents in order
// (.parents<A, B>()); fields are merged in C3 order: a field keeps the place of its first
// appearance (from the most basic type on) and takes the declaration of the most derived type
// that declares it. A field reached through several parents (two C++ subobjects, or two
// parents declaring one name) is written to every storage and read from the first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "error/plain_errors.h"
#include "lib/bytes_utils.h"
#include "error/enum_utils.h"
#include "lib/number_text.h"

namespace morvik::record {

class RecordType;

// ---- enumerations at run time ----

struct EnumInfo {
  struct Member {
    std::string_view name;
    std::string_view text;
    std::int64_t value;
  };
  std::string_view name;
  std::vector<Member> members;

  const Member* by_value(std::int64_t v) const;
  const Member* by_text(std::string_view text) const;

  template <Enumeration E>
  static const EnumInfo& of() {
    static const EnumInfo info = [] {
      EnumInfo i{EnumTraits<E>::name, {}};
      for (const auto& m : EnumTraits<E>::members) i.members.push_back({m.name, m.text, enum_value(m.value)});
      return i;
    }();
    return info;
  }
};

struct EnumValue {
  const EnumInfo* info = nullptr;
  std::int64_t value = 0;
  friend bool operator==(const EnumValue& a, const EnumValue& b) { return a.info == b.info && a.value == b.value; }
};

using DateTime = std::chrono::system_clock::time_point;

// A field value. std::monostate stands for "no value".
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, EnumValue, DateTime>;

// The text of a value as defaults are shown: integers in decimal, reals always with a fractional
// part (5.0), texts unchanged, enumeration members as Type.NAME, no value as None, True/False.
std::string value_text(const Value& v);

// ---- declared types ----

enum class ValueKind { TEXT, INTEGER, REAL, BOOL, ENUM, BYTES, DATETIME };

struct FieldType {
  ValueKind kind = ValueKind::TEXT;
  bool optional = false;
  const EnumInfo* enum_info = nullptr;

  // Printed form: str, int, float, bool, bytes, datetime, the enumeration's name; Optional[...].
  std::string name() const;
  friend bool operator==(const FieldType& a, const FieldType& b) {
    return a.kind == b.kind && a.optional == b.optional && a.enum_info == b.enum_info;
  }
};

// How a C++ member type maps to a declared type and to Value. Specialise for further types.
template <class M, class = void>
struct FieldCodec;

template <>
struct FieldCodec<std::string> {
  static FieldType type() { return {ValueKind::TEXT}; }
  static Value get(const std::string& m) { return m; }
  static bool set(std::string& m, const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return m = *s, true;
    return false;
  }
};

template <>
struct FieldCodec<bool> {
  static FieldType type() { return {ValueKind::BOOL}; }
  static Value get(bool m) { return m; }
  static bool set(bool& m, const Value& v) {
    if (const auto* b = std::get_if<bool>(&v)) return m = *b, true;
    return false;
  }
};

template <class I>
struct FieldCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static FieldType type() { return {ValueKind::INTEGER}; }
  static Value get(I m) { return static_cast<std::int64_t>(m); }
  static bool set(I& m, const Value& v) {
    const auto* i = std::get_if<std::int64_t>(&v);
    if (!i) return false;
    if constexpr (std::is_unsigned_v<I>) {
      if (*i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<I>::max()) return false;
    } else {
      if (*i < std::numeric_limits<I>::min() || *i > std::numeric_limits<I>::max()) return false;
    }
    m = static_cast<I>(*i);
    return true;
  }
};

template <>
struct FieldCodec<double> {
  static FieldType type() { return {ValueKind::REAL}; }
  static Value get(double m) { return m; }
  static bool set(double& m, const Value& v) {
    if (const auto* d = std::get_if<double>(&v)) return m = *d, true;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return m = static_cast<double>(*i), true;
    return false;
  }
};

// A real field that remembers whether its value was given as an integer.
template <>
struct FieldCodec<lib::Number> {
  static FieldType type() { return {ValueKind::REAL}; }
  static Value get(const lib::Number& m) {
    if (m.is_real) return m.value;
    return static_cast<std::int64_t>(m.value);
  }
  static bool set(lib::Number& m, const Value& v) {
    if (const auto* d = std::get_if<double>(&v)) return m = lib::Number(*d), true;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return m = lib::Number(static_cast<long long>(*i)), true;
    return false;
  }
};

template <>
struct FieldCodec<Bytes> {
  static FieldType type() { return {ValueKind::BYTES}; }
  static Value get(const Bytes& m) { return m; }
  static bool set(Bytes& m, const Value& v) {
    if (const auto* b = std::get_if<Bytes>(&v)) return m = *b, true;
    return false;
  }
};

template <>
struct FieldCodec<DateTime> {
  static FieldType type() { return {ValueKind::DATETIME}; }
  static Value get(const DateTime& m) { return m; }
  static bool set(DateTime& m, const Value& v) {
    if (const auto* t = std::get_if<DateTime>(&v)) return m = *t, true;
    return false;
  }
};

template <Enumeration E>
struct FieldCodec<E> {
  static FieldType type() { return {ValueKind::ENUM, false, &EnumInfo::of<E>()}; }
  static Value get(E m) { return EnumValue{&EnumInfo::of<E>(), enum_value(m)}; }
  static bool set(E& m, const Value& v) {
    const auto* e = std::get_if<EnumValue>(&v);
    if (!e || e->info != &EnumInfo::of<E>()) return false;
    m = static_cast<E>(e->value);
    return true;
  }
};

template <class T>
struct FieldCodec<std::optional<T>> {
  static FieldType type() {
    FieldType t = FieldCodec<T>::type();
    t.optional = true;
    return t;
  }
  static Value get(const std::optional<T>& m) { return m ? FieldCodec<T>::get(*m) : Value{}; }
  static bool set(std::optional<T>& m, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return m.reset(), true;
    T inner{};
    if (!FieldCodec<T>::set(inner, v)) return false;
    m = std::move(inner);
    return true;
  }
};

// ---- extra metadata: an ordered mapping of markers ----

struct MetaValue;
// Insertion-ordered mapping; a key keeps its place when its value is replaced.
class MetaMap {
 public:
  MetaMap() = default;
  MetaMap(std::initializer_list<std::pair<std::string, MetaValue>> items);
  const MetaValue* find(std::string_view key) const;
  void set(std::string key, MetaValue value);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool empty() const;
  const std::vector<std::pair<std::string, MetaValue>>& items() const { return items_; }
  friend bool operator==(const MetaMap& a, const MetaMap& b);

 private:
  std::vector<std::pair<std::string, MetaValue>> items_;
};

using RecordTypeList = std::vector<const RecordType*>;

struct MetaValue {
  std::variant<std::monostate, bool, std::int64_t, std::string, RecordTypeList, MetaMap> v;
  MetaValue() = default;
  MetaValue(std::nullptr_t) {}  // NOLINT: None
  MetaValue(bool b) : v(b) {}  // NOLINT
  MetaValue(int i) : v(std::int64_t{i}) {}  // NOLINT
  MetaValue(std::int64_t i) : v(i) {}  // NOLINT
  MetaValue(const char* s) : v(std::string(s)) {}  // NOLINT
  MetaValue(std::string s) : v(std::move(s)) {}  // NOLINT
  MetaValue(RecordTypeList l) : v(std::move(l)) {}  // NOLINT
  MetaValue(MetaMap m) : v(std::move(m)) {}  // NOLINT
  bool is_none() const { return std::holds_alternative<std::monostate>(v); }
  const MetaMap* map() const { return std::get_if<MetaMap>(&v); }
  friend bool operator==(const MetaValue& a, const MetaValue& b) { return a.v == b.v; }
};

// ---- field declarations ----

struct RequiredTag {};
inline constexpr RequiredTag required{};

// The declaration of one field: required or not, description, extra metadata.
struct FieldDef {
  bool required = false;
  std::string description;
  MetaMap extra;
};

// Marks a field engineer-mode (its option is hidden from the help unless --engineer-mode).
struct EngineerModeTag {};
inline constexpr EngineerModeTag engineer_mode{};
// Adds the "engineer_mode" marker (always present after the call) and further markers.
FieldDef ArgExtra(FieldDef field, bool engineer_mode = false, const MetaMap& further = {});

// Marks a field that holds a span of time, and its unit ("s", "ms" or "us"): its option refuses
// NaN, infinity and values beyond what the steady clock can count.
struct TimeUnitTag {
  const char* unit;
};
inline constexpr TimeUnitTag in_seconds{"s"};
inline constexpr TimeUnitTag in_milliseconds{"ms"};
inline constexpr TimeUnitTag in_microseconds{"us"};

struct Storage {
  std::ptrdiff_t offset = 0;  // of the member inside the most derived record
  Value (*get)(const void* member) = nullptr;
  bool (*set)(void* member, const Value& value) = nullptr;
  FieldType type;
};

struct FieldInfo {
  std::string name;
  FieldType type;
  bool required = false;
  Value default_value;  // meaningful unless required
  std::string description;
  MetaMap extra;
  const RecordType* declared_in = nullptr;
  std::vector<Storage> storages;

  bool engineer_mode() const;
  bool hidden() const { return extra.contains("hide"); }
  // The unit of a time field, or empty for a field that holds no time.
  std::string time_unit() const;
  bool has_default() const { return !required; }
};

// An ordered name -> value mapping, as dumps and record building use it.
using ValueMap = std::vector<std::pair<std::string, Value>>;
const Value* find_value(const ValueMap& m, std::string_view name);

// A failed record validation: a value error of the record facility.
class ValidationError : public error::ValueError {
 public:
  using error::ValueError::ValueError;
  const char* kind() const noexcept override { return "ValidationError"; }
};

// A record instance of a type known at run time.
class AnyRecord {
 public:
  AnyRecord() = default;
  AnyRecord(const RecordType* type, std::shared_ptr<void> object) : type_(type), object_(std::move(object)) {}
  const RecordType& type() const { return *type_; }
  void* get() { return object_.get(); }
  const void* get() const { return object_.get(); }
  template <class T>
  T& as();
  template <class T>
  const T& as() const;
  explicit operator bool() const { return object_ != nullptr; }

 private:
  const RecordType* type_ = nullptr;
  std::shared_ptr<void> object_;
};

struct DirectFieldRule {
  std::string attr_name;
  std::string src_name;
  FieldType src_annotation;
  std::string target_name;
  RecordTypeList targets;
};

class RecordType {
 public:
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  const std::string& name() const { return name_; }
  // The name without the class the record is nested in, as messages show it:
  // "XmodemOperation.InitContext" gives "InitContext".
  std::string_view short_name() const {
    const std::string_view name = name_;
    return name.substr(name.rfind('.') + 1);  // npos + 1 == 0: the whole name
  }
  const RecordTypeList& parents() const { return parents_; }
  // C3 linearisation, the type itself first.
  const RecordTypeList& mro() const { return mro_; }
  // Every field, inherited ones included, in field order.
  const std::vector<FieldInfo>& fields() const { return fields_; }
  const FieldInfo* find(std::string_view name) const;
  std::vector<std::string> field_names() const;
  bool is_subtype_of(const RecordType& other) const;
  std::type_index cpp_type() const { return cpp_type_; }

  // Dump: name -> value in field order, leaving out `exclude` and (where this type carries the
  // hidden-field checks) every hidden field.
  ValueMap dump(const void* object, const std::set<std::string>& exclude = {}) const;
  // A new default instance.
  AnyRecord create() const;
  // Builds an instance without validation: each named field takes the value, every other
  // field its default; names that are no fields are ignored. A value that does not fit its
  // field's type is still refused (ValidationError): a C++ field cannot hold it.
  AnyRecord construct(const ValueMap& values) const;
  // Validates named values into a new instance: a required field must be given.
  AnyRecord validate(const ValueMap& values) const;
  // Attribute access by name, through the hidden-field checks where this type carries them.
  Value get_attr(const void* object, std::string_view name) const;
  void set_attr(void* object, std::string_view name, const Value& value) const;
  // Builds an instance of `target` from `object` (shared fields and direction rules), lets the
  // post-dispatch hook adjust it and validates it: a required field that neither `object` nor the
  // hook gave a value (the hook gives one by changing the field) is a ValidationError.
  AnyRecord dispatch(const void* object, const RecordType& target) const;

  // Multi-parent record base: markers found when the type was declared.
  const std::vector<DirectFieldRule>& direction_rules() const { return direction_rules_; }
  const std::vector<std::string>& hidden_fields() const { return hidden_fields_; }
  // The type whose checking operations this type uses (itself or an ancestor), or none.
  const RecordType* checks_owner() const { return checks_owner_; }
  bool require_same_type() const;

 private:
  template <class T>
  friend class RecordBuilder;

  // What a builder collects; the type is finished in place so that it can refer to itself.
  struct Draft {
    std::string name;
    std::type_index cpp_type = typeid(void);
    std::function<std::shared_ptr<void>()> make;
    std::function<std::shared_ptr<void>(const void*)> copy;
    std::function<void(const void* self, AnyRecord& target)> post_dispatch;
    std::optional<bool> require_same_type;
    RecordTypeList parents;
    std::vector<std::ptrdiff_t> parent_offsets;
    std::vector<FieldInfo> own;
    bool multi_base_root = false;
  };
  explicit RecordType(Draft draft);
  friend struct MultiBaseHook;

  void set_value(void* object, const FieldInfo& field, const Value& value) const;
  Value read_value(const void* object, const FieldInfo& field) const;

  std::string name_;
  RecordTypeList parents_;
  RecordTypeList mro_;
  std::vector<FieldInfo> fields_;
  std::vector<FieldInfo> own_;  // this type's own declarations, in declaration order
  std::type_index cpp_type_;
  std::function<std::shared_ptr<void>()> make_;
  std::function<std::shared_ptr<void>(const void*)> copy_;
  std::function<void(const void* self, AnyRecord& target)> post_dispatch_;
  std::optional<bool> require_same_type_;
  std::vector<DirectFieldRule> direction_rules_;
  std::vector<std::string> hidden_fields_;
  const RecordType* checks_owner_ = nullptr;
  bool multi_base_root_ = false;
};

template <class T>
T& AnyRecord::as() {
  error::ensure(type_ && type_->cpp_type() == typeid(T), "record of another type");
  return *static_cast<T*>(object_.get());
}
template <class T>
const T& AnyRecord::as() const {
  error::ensure(type_ && type_->cpp_type() == typeid(T), "record of another type");
  return *static_cast<const T*>(object_.get());
}

template <class T>
concept Record = requires {
  { T::type() } -> std::same_as<const RecordType&>;
};

template <class T>
class RecordBuilder {
 public:
  explicit RecordBuilder(std::string name) {
    draft_.name = std::move(name);
    draft_.cpp_type = typeid(T);
    draft_.make = [] { return std::shared_ptr<void>(std::make_shared<T>()); };
    draft_.copy = [](const void* p) { return std::shared_ptr<void>(std::make_shared<T>(*static_cast<const T*>(p))); };
  }

  template <Record... Ps>
  RecordBuilder& parents() {
    static_assert((std::is_base_of_v<Ps, T> && ...), "a record's parents must be its C++ bases");
    (add_parent<Ps>(), ...);
    return *this;
  }

  // Declares a field; options: record::required, a description text, record::engineer_mode, a
  // time unit (record::in_seconds, ...), a FieldDef (from Field / HideField / DirectField /
  // ArgExtra), or a MetaMap of markers.
  template <class M, class C, class... Opts>
  RecordBuilder& field(std::string name, M C::*member, Opts&&... opts) {
    static_assert(std::is_base_of_v<C, T> || std::is_same_v<C, T>,
                  "the member must belong to the record or one of its bases");
    FieldDef def;
    (apply(def, std::forward<Opts>(opts)), ...);
    const T probe{};
    M T::*ptr = static_cast<M T::*>(member);
    FieldInfo f;
    f.name = std::move(name);
    f.type = FieldCodec<M>::type();
    f.required = def.required;
    if (!f.required) f.default_value = FieldCodec<M>::get(probe.*ptr);
    f.description = std::move(def.description);
    f.extra = std::move(def.extra);
    Storage s;
    s.offset = reinterpret_cast<const char*>(&(probe.*ptr)) - reinterpret_cast<const char*>(&probe);
    s.get = [](const void* m) { return FieldCodec<M>::get(*static_cast<const M*>(m)); };
    s.set = [](void* m, const Value& v) { return FieldCodec<M>::set(*static_cast<M*>(m), v); };
    s.type = f.type;
    f.storages.push_back(s);
    draft_.own.push_back(std::move(f));
    return *this;
  }

  // Class-wide switch of the multi-parent check of same-named fields (absent means true).
  RecordBuilder& require_same_type(bool on) {
    draft_.require_same_type = on;
    return *this;
  }

  // Marks the root of the multi-parent record types: every type derived from it is checked
  // when it is declared.
  RecordBuilder& multi_base_root() {
    draft_.multi_base_root = true;
    return *this;
  }

  // Adjusts a dispatched instance before it is validated.
  RecordBuilder& post_dispatch(std::function<void(const T& self, AnyRecord& target)> hook) {
    draft_.post_dispatch = [hook = std::move(hook)](const void* self, AnyRecord& target) {
      hook(*static_cast<const T*>(self), target);
    };
    return *this;
  }

  // Finishes the type; initialise a static with it (the type refers to itself, so it is built
  // in place and never moved).
  RecordType build() { return RecordType(std::move(draft_)); }

 private:
  template <class P>
  void add_parent() {
    const T probe{};
    const P* as_parent = static_cast<const P*>(&probe);
    draft_.parents.push_back(&P::type());
    draft_.parent_offsets.push_back(reinterpret_cast<const char*>(as_parent) - reinterpret_cast<const char*>(&probe));
  }

  static void apply(FieldDef& def, RequiredTag) { def.required = true; }
  static void apply(FieldDef& def, EngineerModeTag) { def = ArgExtra(std::move(def), true); }
  static void apply(FieldDef& def, TimeUnitTag time) { def.extra.set("time_unit", time.unit); }
  static void apply(FieldDef& def, const char* description) { def.description = description; }
  static void apply(FieldDef& def, std::string description) { def.description = std::move(description); }
  static void apply(FieldDef& def, const FieldDef& other) {
    def.required = def.required || other.required;
    if (!other.description.empty()) def.description = other.description;
    for (const auto& [k, v] : other.extra.items()) def.extra.set(k, v);
  }
  static void apply(FieldDef& def, const MetaMap& markers) {
    for (const auto& [k, v] : markers.items()) def.extra.set(k, v);
  }

  RecordType::Draft draft_;
};

// Typed conveniences.
template <Record T>
ValueMap dump(const T& r, const std::set<std::string>& exclude = {}) {
  return T::type().dump(&r, exclude);
}
template <Record T>
T validate_as(const ValueMap& values) {
  return T::type().validate(values).template as<T>();
}
template <Record T, Record R>
T dispatch(const R& r) {
  return R::type().dispatch(&r, T::type()).template as<T>();
}

}  // namespace morvik::record
