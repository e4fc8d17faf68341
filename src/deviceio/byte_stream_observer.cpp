/*
 * Names an observer through typeid(*this), which on a polymorphic object yields the most derived
 * class.
 */
#include "deviceio/byte_stream_observer.h"

#include <typeinfo>

#include "lib/text_utils.h"

namespace morvik::deviceio {

std::string ByteStreamObserver::class_name() const { return lib::short_class_name(typeid(*this)); }

}  // namespace morvik::deviceio
