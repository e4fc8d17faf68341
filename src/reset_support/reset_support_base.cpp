/*
 * Takes the name from the object's runtime type, so subclasses need no override.
 */
#include "reset_support/reset_support_base.h"

#include <typeinfo>

#include "lib/text_utils.h"

namespace morvik::reset_support {

std::string ResetSupportBase::get_name() const {
  return lib::short_class_name(typeid(*this));
}

}  // namespace morvik::reset_support
