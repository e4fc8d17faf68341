#include "operation/operation_base.h"

#include <fmt/format.h>

#include "error/plain_errors.h"

namespace morvik::operation {

std::string_view record_short_name(const record::RecordType& type) {
  std::string_view name = type.name();
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

void check_exact_context(std::string_view operation, const record::RecordType& ctx_type,
                         const record::RecordType& given) {
  if (&given == &ctx_type) return;
  throw error::TypeError(fmt::format("Init {} requires exact {}. But got {}. Please dispatch explicitly.", operation,
                                     record_short_name(ctx_type), record_short_name(given)));
}

}  // namespace morvik::operation
