// Conversion of a value to another type, as done before encoding.
//
// Rules: a value whose type conforms to the wanted type is returned as it is;
// null and unknown values become null and unknown of the wanted type;
// number and bool convert to string (the number's Text(), "true"/"false");
// string converts to number (decimal text, 512-bit) and to bool ("true", "1",
// "false", "0"); list, set and tuple convert element by element to list, set
// or tuple (a tuple only from as many elements as it has); map and object
// convert entry by entry to map or object (an object needs exactly its
// attributes). Sets that receive equal converted elements collapse them.
//
// Errors are of kind PathError with the path of the offending value below
// `value` (attribute steps for objects, string keys for maps, positions for
// lists, sets and tuples).
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "plugin/codec/path.h"
#include "plugin/codec/value.h"

namespace plugin {

base::Result<HostValue> ConvertTo(const HostValue& value, const HostType& wanted);

// The bool a string converts to: "true" and "1" are true, "false" and "0"
// false; any other text converts to no bool.
std::optional<bool> BoolFromText(std::string_view text);

}  // namespace plugin
