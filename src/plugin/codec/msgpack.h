// The MessagePack encoding of values, driven by the type the receiver wants.
//
// Encoding (EncodeMsgpack) converts the value to `wanted` first when its type
// does not conform (convert.h), then writes: unknown as D4 00 00 (fixext 1,
// type 0, data 0); null as C0; bool as C2/C3; numbers as ±Inf float 64, a
// shortest-form integer when the value fits a signed 64-bit integer, float 64
// when a double holds it exactly, else a string with its decimal text
// (Number::Text()); strings, arrays and maps in their shortest forms; map
// entries and object attributes in ascending byte order of key; a value
// wanted as dynamic as the 2-element array [type JSON as bin, value].
//
// Decoding (DecodeMsgpack) reads one value of type `wanted` from the start of
// `bytes` (bytes after it are ignored). Any extension item reads as unknown;
// nil as null; the wanted type's error text is given for an item of the wrong
// kind or one cut short; kEndOfInput where an item should start but the input
// has ended. An empty map where an object is wanted reads as an object
// without attributes as the whole value or a dynamic's value; as an element
// or attribute of a value of fixed type it is refused ("an object with %d
// attributes is required (0 given)"), since that value could not hold it.
// Every error is of kind PathError; object attributes and map keys
// add string-key steps, positions add int-key steps. Values and types nested
// deeper than kMaxNesting levels are refused with kTooDeep.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "plugin/codec/path.h"
#include "plugin/codec/value.h"

namespace plugin {

inline constexpr int kMaxNesting = 128;
inline constexpr std::string_view kEndOfInput = "unexpected end of MessagePack input";
inline constexpr std::string_view kTooDeep = "value nested too deeply";

base::Result<std::string> EncodeMsgpack(const HostValue& value, const HostType& wanted);
base::Result<HostValue> DecodeMsgpack(std::string_view bytes, const HostType& wanted);

}  // namespace plugin
