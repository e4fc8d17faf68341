/*
 * Exercises runtime descriptions of plain C++ structs: how parents and fields combine, how values
 * are validated, dumped, set by name and copied between records. Each sample struct has a static
 * type() that builds its description on the first call and returns that same object afterwards, so
 * declaration errors and log lines appear at that first call. The first half covers ordinary
 * records and enum fields. The second half covers records over the multi-parent base, which adds
 * type-conflict checks, direction rules, a hook after dispatch and hidden fields. Tests that
 * capture logs must run before anything else builds the type they watch.
 */
#include "record/record.h"

#include <gtest/gtest.h>

#include "record/multi_parent_record.h"
#include "testing/log_capture.h"

namespace morvik::record {
namespace {

// The namespaces close right after this enum because the traits specialisation below has to be
// declared in a namespace that encloses the primary template, not inside an unrelated one.
enum class Action { WAIT, ASK, SKIP };

}  // namespace
}  // namespace morvik::record

// Must come before Upload::type(), the first code that needs the traits; specialising a template
// after it has been implicitly instantiated is ill-formed.
template <>
struct morvik::EnumTraits<morvik::record::Action> {
  static constexpr std::string_view name = "Action";
  // Keep the members in enumerator order: the validation test builds an EnumValue with 2 and
  // expects SKIP, which is both the third entry here and the enumerator with value 2.
  static constexpr std::array members{
      EnumMember<record::Action>{record::Action::WAIT, "WAIT", "wait"},
      EnumMember<record::Action>{record::Action::ASK, "ASK", "ask"},
      EnumMember<record::Action>{record::Action::SKIP, "SKIP", "skip"},
  };
};

namespace morvik::record {
namespace {

// Option groups shaped like the device tasks' ones: an upload group, a connection group that
// declares one upload field again, a baud-rate group, a programming group over both, a reset
// group, and a task record over programming and reset.
struct Upload {
  std::string port;
  std::string image = "image.bin";
  Action action = Action::ASK;
  static const RecordType& type() {
    // A function-local static is initialised once, even with several threads, and keeps one
    // address. That address serves as the type's identity when the tests compare owners or list
    // dispatch targets. If build() throws, the static stays uninitialised and the next call tries
    // again.
    static const RecordType t = RecordBuilder<Upload>("Upload")
                                    .field("port", &Upload::port, required, "Upload port")
                                    .field("image", &Upload::image, "Image path")
                                    .field("action", &Upload::action, "First action", engineer_mode)
                                    .build();
    return t;
  }
};
// Adds no second port member: the field registered again below is Upload's own storage seen
// through Connection, so only the metadata changes, from required to optional with a new
// description.
struct Connection : Upload {
  std::string serial;
  int init_baud = 115200;
  Connection() { port = ""; }
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Connection>("Connection")
                                    .parents<Upload>()
                                    .field("serial", &Connection::serial, required, "Loader port")
                                    .field("init_baud", &Connection::init_baud, "Initial rate", engineer_mode)
                                    .field("port", &Connection::port, "Port for the upload", engineer_mode)
                                    .build();
    return t;
  }
};
struct Baud {
  int baudrate = 1000000;
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Baud>("Baud").field("baudrate", &Baud::baudrate, "Rate").build();
    return t;
  }
};
struct Program : Connection, Baud {
  bool skip_sha = false;
  // Holds either an integer or a real and remembers which, so 10.0 prints as "10.0" while an
  // integer 3 later prints as "3".
  lib::Number erase_timeout = 10.0;
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Program>("Program")
                                    .parents<Connection, Baud>()
                                    .field("skip_sha", &Program::skip_sha, "Skip")
                                    .field("erase_timeout", &Program::erase_timeout, "Erase time-out")
                                    .build();
    return t;
  }
};
struct Reset {
  std::string reset_support = "none";
  static const RecordType& type() {
    static const RecordType t =
        RecordBuilder<Reset>("Reset").field("reset_support", &Reset::reset_support, "Support", engineer_mode).build();
    return t;
  }
};
struct ProgTask : Reset, Program {
  std::string bin_path;
  std::int64_t address = 0;
  // Field defaults are what a default-constructed struct holds, so this assignment changes the
  // described default. ProgTask declares erase_timeout again and reports 5.0, while Program's own
  // description still reports 10.0.
  ProgTask() { erase_timeout = 5.0; }
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<ProgTask>("ProgTask")
                                    .parents<Reset, Program>()
                                    .field("bin_path", &ProgTask::bin_path, required, "File")
                                    .field("address", &ProgTask::address, required, "Address")
                                    .field("erase_timeout", &ProgTask::erase_timeout, "Erase time-out")
                                    .build();
    return t;
  }
};

// Two orders are checked. Types run from the most derived to the furthest ancestor. Fields follow
// the reverse walk, and a redeclared field keeps the place where it was first met: Baud gives
// baudrate, Upload gives port, image and action, Connection then adds just serial and init_baud,
// and so on up to bin_path and address from ProgTask.
TEST(Record, LinearisationAndFieldOrderWithRedeclaredFields) {
  const RecordType& t = ProgTask::type();
  std::vector<std::string> mro;
  for (const RecordType* r : t.mro()) mro.push_back(r->name());
  EXPECT_EQ(mro, (std::vector<std::string>{"ProgTask", "Reset", "Program", "Connection", "Upload", "Baud"}));
  EXPECT_EQ(t.field_names(), (std::vector<std::string>{"baudrate", "port", "image", "action", "serial", "init_baud",
                                                       "skip_sha", "erase_timeout", "reset_support", "bin_path",
                                                       "address"}));
  // The declaration nearest the front of the type order wins. Connection precedes Upload, so its
  // port is the one found here.
  const FieldInfo* port = t.find("port");
  EXPECT_FALSE(port->required);  // the connection group's declaration holds
  EXPECT_EQ(port->default_value, Value(std::string()));
  EXPECT_EQ(port->description, "Port for the upload");
  EXPECT_TRUE(port->engineer_mode());
  // Redeclaring a field makes a separate entry for the derived type; the parent's description must
  // stay as it was, so port is still required on Upload itself.
  EXPECT_TRUE(Upload::type().find("port")->required);
  EXPECT_EQ(value_text(t.find("erase_timeout")->default_value), "5.0");
  EXPECT_EQ(value_text(Program::type().find("erase_timeout")->default_value), "10.0");
  EXPECT_EQ(value_text(t.find("action")->default_value), "Action.ASK");
  EXPECT_EQ(value_text(t.find("baudrate")->default_value), "1000000");
  EXPECT_FALSE(t.find("bin_path")->engineer_mode());
}

TEST(Record, ValidateBuildsTheStructAndRefusesMissingOrWrongValues) {
  // Leaves out port, which is optional here thanks to Connection, and passes one unknown key,
  // which validation ignores instead of refusing.
  const ProgTask p = validate_as<ProgTask>({{"serial", std::string("/dev/ttyS1")},
                                           {"bin_path", std::string("a.bin")},
                                           {"address", std::int64_t{0x215000}},
                                           {"action", EnumValue{&EnumInfo::of<Action>(), 2}},
                                           {"not_a_field", std::int64_t{1}}});
  EXPECT_EQ(p.serial, "/dev/ttyS1");
  EXPECT_EQ(p.address, 0x215000);
  EXPECT_EQ(p.action, Action::SKIP);
  EXPECT_EQ(p.erase_timeout.str(), "5.0");
  EXPECT_EQ(p.image, "image.bin");

  try {
    validate_as<ProgTask>({{"serial", std::string("x")}});
    FAIL();
  } catch (const ValidationError& e) {
    // Failures are gathered rather than stopping at the first, and they are listed in field order:
    // bin_path, then address. The count in the heading covers both.
    EXPECT_EQ(std::string(e.what()), "2 validation errors for ProgTask\nbin_path\n  Field required\naddress\n  Field required");
  }
  EXPECT_THROW(validate_as<ProgTask>({{"serial", std::string("x")}, {"bin_path", std::string("b")},
                                      {"address", std::string("zero")}}),
               ValidationError);
  // An integer given to a real field keeps being an integer.
  const ProgTask q = validate_as<ProgTask>({{"serial", std::string("x")}, {"bin_path", std::string("b")},
                                           {"address", std::int64_t{1}}, {"erase_timeout", std::int64_t{3}}});
  EXPECT_EQ(q.erase_timeout.str(), "3");
}

TEST(Record, DumpInFieldOrderAndSetAttrByName) {
  ProgTask p;
  p.serial = "s";
  // The second argument names fields to leave out. ProgTask has eleven fields and nine are listed,
  // which leaves serial and erase_timeout, in field order and not in the order of the assignments
  // above.
  const ValueMap d = dump(p, {"image", "action", "baudrate", "port", "init_baud", "skip_sha", "reset_support",
                              "bin_path", "address"});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].first, "serial");
  EXPECT_EQ(d[1].first, "erase_timeout");
  // Setting by name goes through the same type check as validation, so an integer reaches the int
  // member and text for it raises ValidationError.
  ProgTask::type().set_attr(&p, "baudrate", std::int64_t{921600});
  EXPECT_EQ(p.baudrate, 921600);
  EXPECT_THROW(ProgTask::type().set_attr(&p, "baudrate", std::string("fast")), ValidationError);
}

// A C++ diamond: one field reached through two subobjects is written to both.
struct Shared {
  int x = 1;
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Shared>("Shared").field("x", &Shared::x, "x").build();
    return t;
  }
};
struct Left : Shared {
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Left>("Left").parents<Shared>().build();
    return t;
  }
};
struct Right : Shared {
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Right>("Right").parents<Shared>().build();
    return t;
  }
};
// The inheritance is not virtual, so an object holds two separate x members, one under Left and
// one under Right. Writing b.x would be ambiguous, which is why the test casts to each side before
// reading.
struct Both : Left, Right {
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Both>("Both").parents<Left, Right>().build();
    return t;
  }
};

TEST(Record, FieldReachedThroughTwoParentsIsOneFieldWrittenEverywhere) {
  const RecordType& t = Both::type();
  ASSERT_EQ(t.fields().size(), 1u);
  // One logical field carries two storage locations. Validation has to write 9 to both, or the two
  // halves of the object would disagree.
  EXPECT_EQ(t.fields()[0].storages.size(), 2u);
  const Both b = validate_as<Both>({{"x", std::int64_t{9}}});
  EXPECT_EQ(static_cast<const Left&>(b).x, 9);
  EXPECT_EQ(static_cast<const Right&>(b).x, 9);
}

// ---- the multi-parent record base ----

struct IntX : MultiPydanticInheritBase {
  int x = 0;
  static const RecordType& type() {
    static const RecordType t =
        RecordBuilder<IntX>("IntX").parents<MultiPydanticInheritBase>().field("x", &IntX::x, Field()).build();
    return t;
  }
};
struct TextX : MultiPydanticInheritBase {
  std::string x;
  static const RecordType& type() {
    static const RecordType t =
        RecordBuilder<TextX>("TextX").parents<MultiPydanticInheritBase>().field("x", &TextX::x, Field()).build();
    return t;
  }
};

// Forces the declaration to be built and turns its TypeError into text, with an empty result for
// an accepted declaration. Other exception types are not caught and fail the calling test.
template <class T>
std::string declaration_error() {
  try {
    T::type();
  } catch (const error::TypeError& e) {
    return e.what();
  }
  return "";
}

// This compiles, since C++ objects to the doubled x just when it is named unqualified. The clash
// shows up at run time, when type() is first called and build() compares the parents' fields.
struct Conflict : IntX, TextX {
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Conflict>("Conflict").parents<IntX, TextX>().build();
    return t;
  }
};
struct Tolerant : IntX, TextX {
  static const RecordType& type() {
    static const RecordType t =
        RecordBuilder<Tolerant>("Tolerant").parents<IntX, TextX>().require_same_type(false).build();
    return t;
  }
};
// Uses long to show that types are compared by their described kind: long and int both count as
// "int", so this x agrees with the one in IntX.
struct IntX2 : MultiPydanticInheritBase {
  long x = 0;
  static const RecordType& type() {
    static const RecordType t =
        RecordBuilder<IntX2>("IntX2").parents<MultiPydanticInheritBase>().field("x", &IntX2::x, Field()).build();
    return t;
  }
};
struct ThreeWay : IntX, TextX, IntX2 {
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<ThreeWay>("ThreeWay").parents<IntX, TextX, IntX2>().build();
    return t;
  }
};

TEST(MultiBase, SameNameConflicts) {
  EXPECT_EQ(declaration_error<Conflict>(),
            "Conflict conflicts:\n- Same field 'x' but type mismatch: [int in IntX] vs [str in TextX]");
  EXPECT_EQ(declaration_error<Tolerant>(), "");
  // A single line is expected for three parents. TextX is reported against IntX, IntX2 matches
  // IntX, and the differing pair of TextX and IntX2 gets no line of its own.
  EXPECT_EQ(declaration_error<ThreeWay>(),
            "ThreeWay conflicts:\n- Same field 'x' but type mismatch: [int in IntX] vs [str in TextX]");
}

FieldArgs required_args(const char* description) {
  FieldArgs a;
  a.required = true;
  a.description = description;
  return a;
}

struct Plain : MultiPydanticInheritBase {
  std::string a;
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Plain>("Plain")
                                    .parents<MultiPydanticInheritBase>()
                                    .field("a", &Plain::a, Field(required_args("A")))
                                    .build();
    return t;
  }
};

TEST(MultiBase, PlainRecordLogsOnlyTheFrameAndBehavesAsAnyRecord) {
  // The capture has to exist before Plain::type() runs for the first time, because the check lines
  // are logged during the build. No earlier test may build Plain, or the list would come back
  // empty.
  testing::ScopedLogCapture capture("lib.mutil_pydantic_inherit_base");
  const RecordType& t = Plain::type();
  EXPECT_EQ(capture.handler->messages(),
            (std::vector<std::string>{
                "====================Start checking `Plain` for multi-base model inherit====================",
                "====================End checking `Plain` for multi-base model inherit===================="}));
  EXPECT_TRUE(t.hidden_fields().empty());
  EXPECT_TRUE(t.direction_rules().empty());
  // No owner is set because nothing is hidden; attribute checks are installed by a type that hides
  // a field, as WithHidden does further down.
  EXPECT_EQ(t.checks_owner(), nullptr);
  EXPECT_TRUE(t.find("a")->required);
  EXPECT_TRUE(t.find("a")->extra.empty());
}

// Grandparent G declares y:int; P redeclares y:str; R(P) fails although it has one parent.
struct G : MultiPydanticInheritBase {
  int y = 0;
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<G>("G").parents<MultiPydanticInheritBase>().field("y", &G::y).build();
    return t;
  }
};
// The string given to field() is the field's name, whatever the member is called, so member y2
// holds a str field "y" next to the int one from G. Turning the type check off lets P itself be
// declared.
struct P : G {
  std::string y2;
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<P>("P").parents<G>().require_same_type(false).field("y", &P::y2).build();
    return t;
  }
};
// Declares no field of its own, yet fails: with the check on, the whole ancestry is compared, not
// just the direct parents, so the mismatch tolerated in P surfaces here.
struct R : P {
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<R>("R").parents<P>().require_same_type(true).build();
    return t;
  }
};

TEST(MultiBase, InheritedFieldIsSeenFromEachAncestor) {
  EXPECT_EQ(declaration_error<R>(), "R conflicts:\n- Same field 'y' but type mismatch: [str in P] vs [int in G]");
}

// Direction rules: Src.a feeds Dst.b.
struct Dst : MultiPydanticInheritBase {
  std::string b;
  std::string shared = "dst";
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<Dst>("Dst")
                                    .parents<MultiPydanticInheritBase>()
                                    .field("b", &Dst::b, required)
                                    .field("shared", &Dst::shared)
                                    .build();
    return t;
  }
};
struct DstChild : Dst {
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<DstChild>("DstChild").parents<Dst>().build();
    return t;
  }
};
// Inherits b from Dst and also has a rule sending a to b, so dispatch has two candidates for the
// target's b. Naming Dst::type() in the rule also makes sure Dst is built before Src is finished.
struct Src : Dst {
  std::string a;
  static const RecordType& type() {
    static const RecordType t =
        RecordBuilder<Src>("Src").parents<Dst>().field("a", &Src::a, DirectField("b", {&Dst::type()})).build();
    return t;
  }
};
// Switching off the same-type check does not switch off the direction check: an int field a still
// may not feed the str field b.
struct BadSrc : Dst {
  int a = 0;
  std::string h;
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<BadSrc>("BadSrc")
                                    .parents<Dst>()
                                    .require_same_type(false)
                                    .field("a", &BadSrc::a, DirectField("b", {&Dst::type()}))
                                    .build();
    return t;
  }
};

TEST(MultiBase, DirectionRulesCheckTypesAndDriveDispatch) {
  // Src must be built for the first time under this capture; the later dispatch test also uses
  // Src, but runs after this one in definition order.
  testing::ScopedLogCapture capture("lib.mutil_pydantic_inherit_base");
  const RecordType& src = Src::type();
  ASSERT_EQ(src.direction_rules().size(), 1u);
  const auto lines = capture.handler->messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Direction `a(Src)` -> `b(Dst)` added"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "See the field `b(<- a)` from `Dst`"), lines.end());

  EXPECT_EQ(declaration_error<BadSrc>(),
            "BadSrc conflicts:\n- Direct field 'a' type mismatch: [int in BadSrc] vs [str in Dst]");

  Src s;
  s.a = "from a";
  s.b = "own b";
  s.shared = "copied";
  // The direction rule beats the copy by shared name: b gets "from a" although s.b holds "own b".
  // The field shared has no rule, so it is copied by name and replaces the target's default "dst".
  const Dst d = dispatch<Dst>(s);
  EXPECT_EQ(d.b, "from a");
  EXPECT_EQ(d.shared, "copied");
  EXPECT_EQ(s.b, "own b");  // the source is not changed
  // A type derived from the target is no target: its required b comes from the shared name.
  EXPECT_EQ(dispatch<DstChild>(s).b, "own b");
}

struct NeedsZ : MultiPydanticInheritBase {
  std::string z;
  static const RecordType& type() {
    static const RecordType t =
        RecordBuilder<NeedsZ>("NeedsZ").parents<MultiPydanticInheritBase>().field("z", &NeedsZ::z, required).build();
    return t;
  }
};

// Src has no field named z and no rule or hook that supplies one, so the required field stays
// unset and dispatch throws instead of returning a half-filled record.
TEST(MultiBase, DispatchToARecordWithAnUnprovidedRequiredFieldFails) {
  Src s;
  EXPECT_THROW(dispatch<NeedsZ>(s), ValidationError);
}

// Its post-dispatch hook fills the target's required z from `fill` when that is not empty.
struct FillsZ : MultiPydanticInheritBase {
  std::string fill;
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<FillsZ>("FillsZ")
                                    .parents<MultiPydanticInheritBase>()
                                    .field("fill", &FillsZ::fill)
                                    .post_dispatch([](const FillsZ& self, AnyRecord& target) {
                                      // The target arrives type-erased, and this cast assumes it
                                      // is a NeedsZ. That holds as long as FillsZ with a non-empty
                                      // fill is dispatched to nothing else.
                                      if (!self.fill.empty()) target.as<NeedsZ>().z = self.fill;
                                    })
                                    .build();
    return t;
  }
};

TEST(MultiBase, DispatchChecksTheTargetAfterThePostDispatchHook) {
  // With fill left empty the hook writes nothing and the missing z is reported. Once fill is set,
  // the hook's direct write satisfies the requirement, which works just because required fields
  // are checked after the hook. Checking earlier would make the second dispatch fail too.
  FillsZ s;
  try {
    dispatch<NeedsZ>(s);
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "1 validation error for NeedsZ\nz\n  Field required");
  }
  s.fill = "from the hook";
  EXPECT_EQ(dispatch<NeedsZ>(s).z, "from the hook");
}

struct WithHidden : MultiPydanticInheritBase {
  std::string visible = "v";
  std::string h = "secret";
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<WithHidden>("WithHidden")
                                    .parents<MultiPydanticInheritBase>()
                                    .field("visible", &WithHidden::visible)
                                    .field("h", &WithHidden::h, HideField())
                                    .build();
    return t;
  }
};
// Adds nothing, so it shows whether hiding carries over to a derived type that has no hidden field
// of its own.
struct BelowHidden : WithHidden {
  static const RecordType& type() {
    static const RecordType t = RecordBuilder<BelowHidden>("BelowHidden").parents<WithHidden>().build();
    return t;
  }
};

TEST(MultiBase, HiddenFieldsAreRefusedAndNeverDumped) {
  const RecordType& t = WithHidden::type();
  EXPECT_EQ(t.hidden_fields(), std::vector<std::string>{"h"});
  EXPECT_EQ(t.checks_owner(), &t);
  EXPECT_TRUE(t.find("h")->hidden());

  ::testing::internal::CaptureStdout();
  const AnyRecord built = t.validate({{"h", std::string("given")}});  // building prints nothing
  // Copies the record out of the const holder, so the attribute calls below change w and leave
  // built alone.
  WithHidden w = built.as<WithHidden>();
  EXPECT_EQ(w.h, "given");
  t.set_attr(&w, "visible", std::string("x"));
  try {
    t.set_attr(&w, "h", std::string("y"));
    ADD_FAILURE();
  } catch (const error::TypeError& e) {
    EXPECT_STREQ(e.what(), "Field 'h' is hidden on WithHidden.");
  }
  // The line for h is printed although the assignment was refused, so the message comes before the
  // hidden check. The exact match also proves that validate() printed nothing, since the capture
  // began before it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Setting attribute: visible\nSetting attribute: h\n");
  EXPECT_EQ(w.h, "given");
  // Reading is refused like writing. Hiding covers access by name and dumping; validation can
  // still fill the field, and C++ code can read the member directly.
  EXPECT_THROW(t.get_attr(&w, "h"), error::TypeError);
  const ValueMap d = t.dump(&w);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].first, "visible");

  // A derived type uses the checks of the type that installed them.
  EXPECT_EQ(BelowHidden::type().checks_owner(), &t);
  BelowHidden b;
  try {
    // The error names WithHidden, the type that installed the checks, even though the call goes
    // through BelowHidden.
    BelowHidden::type().get_attr(&b, "h");
    ADD_FAILURE();
  } catch (const error::TypeError& e) {
    EXPECT_STREQ(e.what(), "Field 'h' is hidden on WithHidden.");
  }
}

TEST(MultiBase, FieldFactoriesWriteMarkers) {
  const FieldDef plain = Field();
  EXPECT_TRUE(plain.extra.empty());
  EXPECT_FALSE(Field(FieldArgs()).extra.contains("hide"));
  FieldArgs with_target;
  with_target.target_name = std::string();
  // A target name that is set but empty still produces a direction marker: being set is what
  // counts, not the content.
  const FieldDef empty_target = Field(with_target);
  ASSERT_TRUE(empty_target.extra.contains("direction"));
  EXPECT_TRUE(HideField().extra.contains("hide"));
  // The engineer_mode key is written even when false is passed, so its presence alone does not
  // tell which value was given.
  EXPECT_TRUE(ArgExtra(Field(), false).extra.contains("engineer_mode"));

  const MetaMap dst{{"direction", MetaMap{{"target_name", "b"}, {"src_name", nullptr},
                                          {"targets", RecordTypeList{&Dst::type()}}}},
                    {"k", 1}};
  const MetaMap src{{"direction", MetaMap{{"target_name", "c"}}}};
  // Nested maps are merged key by key and the second argument wins: target_name turns from "b" to
  // "c", while src_name, targets and the outer k survive from the first. The inputs are const, so
  // the result is a new map.
  const MetaMap merged = _merge_json_extra(&dst, &src);
  const MetaMap expected{{"direction", MetaMap{{"target_name", "c"}, {"src_name", nullptr},
                                               {"targets", RecordTypeList{&Dst::type()}}}},
                         {"k", 1}};
  EXPECT_EQ(merged, expected);
  const MetaMap replace{{"k", MetaMap{{"x", 1}}}};
  // Merging goes deeper just where both sides hold a map. Here k is the integer 1 on one side and
  // a map on the other, so the new value replaces the old one whole.
  EXPECT_EQ(*_merge_json_extra(&dst, &replace).find("k"), MetaValue(MetaMap{{"x", 1}}));
  // Null stands for no metadata on either side, and the result is an empty map rather than an
  // error.
  EXPECT_EQ(_merge_json_extra(nullptr, nullptr), MetaMap{});
}

}  // namespace
}  // namespace morvik::record
