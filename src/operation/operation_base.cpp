/*
 * Rejects a context record whose type differs from the one an operation demands, raising an error
 * that names both.
 */
#include "operation/operation_base.h"

#include <fmt/format.h>

#include "error/plain_errors.h"

namespace morvik::operation {

void check_exact_context(std::string_view operation, const record::RecordType& ctx_type,
                         const record::RecordType& given) {
  // Addresses decide, not names: two distinct types can both shorten to "InitContext".
  if (&given == &ctx_type) return;
  throw error::TypeError(fmt::format("Init {} requires exact {}. But got {}. Please dispatch explicitly.", operation,
                                     ctx_type.short_name(), given.short_name()));
}

}  // namespace morvik::operation
