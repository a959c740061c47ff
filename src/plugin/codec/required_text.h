// The "<kind> is required" texts that decoders and conversions give for a
// value of the wrong kind; private to the codec.
#pragma once

#include <cstddef>
#include <string>

#include "plugin/codec/value.h"

namespace plugin {

// "bool is required", "number is required", "string is required", "a list is
// required", "a set is required", "a map is required", "a tuple is
// required", "an object is required"; for dynamic, "a dynamic value is
// required".
std::string RequiredText(const HostType& t);

// "a tuple of length %d is required".
std::string TupleLengthText(size_t length);

}  // namespace plugin
