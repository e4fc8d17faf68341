// The common base of operation classes that accept a context record of one exact type.
//
// An operation names its record type as the base's argument and takes its context through
// ExactContext, which only binds to a record of exactly that type: a task's whole context
// record, or a record type derived from the operation's own, does not compile. The base's only
// constructor takes that ExactContext, so a derived class cannot accept any other record. The
// caller converts its record first (the option groups' to_..._context conversions):
//   class ResetLikeOperation : public OperationBase<ResetOperationInitContext> {
//    public:
//     explicit ResetLikeOperation(ExactContext<ResetOperationInitContext> ctx)
//         : OperationBase(ctx), ctx_(std::move(ctx).take()) {}
//   };
//   ResetLikeOperation op(task_ctx.to_reset_operation_init_context());  // compiles
//   ResetLikeOperation bad(task_ctx);                                    // does not compile
// An operation without a record type of its own derives from OperationBase<> and keeps its
// constructor as it is.
//
// Records are plain (non-polymorphic) structs, so the compile-time test is on the static type.
// Where the record's type is only known at run time (record::AnyRecord), the same rule is
// checked when the ExactContext is made, with a TypeError:
//   "Init <Operation> requires exact <InitContext>. But got <Type>. Please dispatch explicitly."
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "record/record.h"

namespace morvik::operation {

// Throws TypeError "Init <operation> requires exact <ctx_type>. But got <given>. Please dispatch
// explicitly." unless `given` is `ctx_type` itself (derivation does not count).
void check_exact_context(std::string_view operation, const record::RecordType& ctx_type,
                         const record::RecordType& given);

template <class Ctx>
concept ContextType = std::is_void_v<Ctx> || record::Record<Ctx>;

// A context record of exactly the type Ctx, copied in.
template <record::Record Ctx>
class ExactContext {
 public:
  template <class Given>
    requires std::same_as<std::remove_cvref_t<Given>, Ctx>
  ExactContext(Given&& ctx) : value_(std::forward<Given>(ctx)) {}  // NOLINT: implicit on purpose

  // The run-time form for a record held as AnyRecord.
  ExactContext(const record::AnyRecord& ctx, std::string_view operation) : value_(checked(ctx, operation)) {}

  const Ctx& get() const& { return value_; }
  Ctx take() && { return std::move(value_); }

 private:
  static const Ctx& checked(const record::AnyRecord& ctx, std::string_view operation) {
    error::ensure(static_cast<bool>(ctx), "context record missing");
    check_exact_context(operation, Ctx::type(), ctx.type());
    return ctx.as<Ctx>();
  }

  Ctx value_;
};

// Ctx is the operation's record type (ctx_type), or void for an operation that takes any
// arguments. The base has no fields and no virtual operations.
template <ContextType Ctx = void>
class OperationBase {
 public:
  using ctx_type = Ctx;

 protected:
  // No default constructor: every constructor of a derived class has to hand over the exact
  // record it was given, so none of them can take another record instead.
  explicit OperationBase(const ExactContext<Ctx>& /*ctx*/) {}
  ~OperationBase() = default;
};

// No record type: nothing to check (and ExactContext<void> does not exist).
template <>
class OperationBase<void> {
 public:
  using ctx_type = void;

 protected:
  OperationBase() = default;
  ~OperationBase() = default;
};

}  // namespace morvik::operation
