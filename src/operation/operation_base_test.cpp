#include "operation/operation_base.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "operation/operation_contexts.h"
#include "operation/option_groups.h"

namespace morvik::operation {
namespace {

// A record derived from the operation's own record type.
struct ExtendedXmodemInit : XmodemOperationInitContext {
  int extra = 0;
  static const record::RecordType& type() {
    static const record::RecordType t = record::RecordBuilder<ExtendedXmodemInit>("ExtendedXmodemInit")
                                             .parents<XmodemOperationInitContext>()
                                             .field("extra", &ExtendedXmodemInit::extra, "Extra")
                                             .build();
    return t;
  }
};

// An upload operation that names its record type; it keeps what it is given.
class GuardedUpload : public OperationBase<XmodemOperationInitContext> {
 public:
  GuardedUpload(ExactContext<XmodemOperationInitContext> ctx, int retries, std::string label)
      : OperationBase(ctx), ctx(std::move(ctx).take()), retries(retries), label(std::move(label)) {}
  XmodemOperationInitContext ctx;
  int retries;
  std::string label;
};

// An operation without a record type: its constructor is its own business.
class FreeOperation : public OperationBase<> {
 public:
  FreeOperation(const TaskProgramContextBase& any, int n) : port(any.serial), n(n) {}
  std::string port;
  int n;
};

// The rule is checked by the compiler: only the exact record type binds.
static_assert(std::is_constructible_v<GuardedUpload, const XmodemOperationInitContext&, int, std::string>);
static_assert(std::is_constructible_v<GuardedUpload, XmodemOperationInitContext&&, int, std::string>);
static_assert(!std::is_constructible_v<GuardedUpload, const ExtendedXmodemInit&, int, std::string>);
static_assert(!std::is_constructible_v<GuardedUpload, const TaskProgramContextBase&, int, std::string>);
static_assert(!std::is_constructible_v<GuardedUpload, const TaskMorvikContextBase&, int, std::string>);
static_assert(std::is_same_v<GuardedUpload::ctx_type, XmodemOperationInitContext>);
static_assert(std::is_void_v<FreeOperation::ctx_type>);
// Only a record type (or none) can be named.
static_assert(ContextType<void>);
static_assert(ContextType<ResetOperationInitContext>);
static_assert(!ContextType<int>);
static_assert(!ContextType<std::string>);
static_assert(std::is_empty_v<OperationBase<XmodemOperationInitContext>>);

// A derived class that tries to build its base without the exact record it was given.
template <class Ctx>
struct SkipsTheContext : OperationBase<Ctx> {
  SkipsTheContext() = default;  // deleted when the base needs an ExactContext
};
static_assert(!std::is_default_constructible_v<SkipsTheContext<XmodemOperationInitContext>>);
static_assert(!std::is_default_constructible_v<SkipsTheContext<ResetOperationInitContext>>);
static_assert(std::is_default_constructible_v<SkipsTheContext<void>>);

TEST(OperationBase, ExactRecordReachesTheConstructorWithEveryFurtherArgument) {
  TaskProgramContextBase task;
  task.serial = "/dev/ttyUSB0";
  GuardedUpload op(task.to_xmodem_init_context(), 3, "first");
  EXPECT_EQ(op.ctx.xmodem_serial, "/dev/ttyUSB0");
  EXPECT_EQ(op.retries, 3);
  EXPECT_EQ(op.label, "first");

  FreeOperation free_op(task, 7);
  EXPECT_EQ(free_op.port, "/dev/ttyUSB0");
  EXPECT_EQ(free_op.n, 7);
}

TEST(OperationBase, RecordsKnownOnlyAtRunTimeAreCheckedWithTheMessage) {
  struct Case {
    record::AnyRecord ctx;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {XmodemOperationInitContext::type().create(), ""},
      {TaskProgramContextBase::type().create(),
       "Init XmodemOperation requires exact InitContext. But got TaskProgramContextBase. Please dispatch explicitly."},
      {ExtendedXmodemInit::type().create(),
       "Init XmodemOperation requires exact InitContext. But got ExtendedXmodemInit. Please dispatch explicitly."},
      {MorvikOperationInitContext::type().create(),
       "Init XmodemOperation requires exact InitContext. But got InitContext. Please dispatch explicitly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ctx.type().name());
    if (c.error.empty()) {
      const ExactContext<XmodemOperationInitContext> exact(c.ctx, "XmodemOperation");
      EXPECT_EQ(exact.get(), XmodemOperationInitContext{});
      continue;
    }
    try {
      const ExactContext<XmodemOperationInitContext> exact(c.ctx, "XmodemOperation");
      ADD_FAILURE() << "accepted";
    } catch (const error::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace morvik::operation
