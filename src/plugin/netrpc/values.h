// Values in the JSON form of the protocol-4 records (configurations and the
// answers of the host's input service): JSON null for null, the text
// kUnknownMarker for an unknown value at any depth, true/false, numbers,
// strings, arrays for lists, sets and tuples, objects for maps and objects.
//
// Reading is driven by the wanted type: a primitive may also come as another
// primitive that converts (a number as decimal text, "true"/"false", a number
// or bool for a string; convert.h), a missing object attribute reads as null,
// and an object member the type does not have is refused. JSON numbers are
// read as 64-bit integers when whole and in range, else as doubles; decimal
// text in a string, and a number beyond the double range that the line
// reader kept as its text (mux::NumberText), keep full precision (a number
// of more than about 300,000 digits is an error at its path). Errors are of
// kind PathError.
//
// Writing gives numbers as JSON integers when they fit 64 bits, as doubles
// when a double holds them exactly, and as decimal text otherwise.
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "plugin/codec/value.h"

namespace plugin::netrpc {

// Reads `json` as a value of `wanted`; the result conforms to `wanted`.
base::Result<HostValue> ValueFromJSON(const nlohmann::json& json, const HostType& wanted);

// Writes `value` in the JSON form above. Does not fail.
nlohmann::json JSONFromValue(const HostValue& value);

}  // namespace plugin::netrpc
