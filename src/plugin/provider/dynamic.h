// The edge between protocol messages and values for the provider methods:
// DynamicValue decoding and encoding, diagnostics from errors, the
// null-element check, and the object types implied by attribute tables.
//
// Thread safety: pure functions; a Diagnostics list belongs to one call.
#pragma once

#include <string_view>

#include "base/result.h"
#include "gnplugin5.pb.h"
#include "plugin/codec/diagnostics.h"
#include "plugin/codec/value.h"
#include "plugin/definition/definition.h"
#include "plugin/provider/view.h"

namespace plugin {

// Texts of the errors for a DynamicValue that carries no MessagePack content.
inline constexpr std::string_view kNoValue = "missing value: no MessagePack content was sent";
inline constexpr std::string_view kJsonOnlyValue =
    "unsupported value encoding: only the MessagePack form is read, but the value was sent "
    "as JSON";

// Texts of the null-element finding.
inline constexpr std::string_view kNullElementSummary = "Null value found in list";
inline constexpr std::string_view kNullElementDetail =
    "Null values are not allowed for this attribute value.";

// The HostType of an attribute of `type`: bool -> bool, int and float ->
// number, string -> string, set of strings -> set(string).
HostType AttributeHostType(statuscake::ValueType type);

// The object type of `table`'s attributes; with `with_id`, plus "id" (string)
// when the table has no attribute of that name.
HostType ObjectTypeOf(const AttributeTable& table, bool with_id);

// Decodes the MessagePack content of `dv` as a value of `wanted`. An empty
// `msgpack` field gives the plain error kJsonOnlyValue when `json` is set and
// kNoValue otherwise; decoding errors are PathErrors.
base::Result<HostValue> DecodeDynamicValue(const gnplugin5::DynamicValue& dv,
                                           const HostType& wanted);

// Encodes `value` as `wanted` into `out->msgpack` (`out->json` is left empty).
base::Status EncodeDynamicValue(const HostValue& value, const HostType& wanted,
                                gnplugin5::DynamicValue* out);

// The error of an operation of the provider (configure, create, read, ...):
// an ERROR whose summary is the error's whole text, without a path.
void AppendOperationError(Diagnostics& diags, const base::Error& error);

// Appends one finding per null element of a list, set or tuple anywhere in
// `value` (inside maps and objects too); null attributes and null map values
// are not findings. Each finding is an ERROR with kNullElementSummary,
// kNullElementDetail and the element's path: list and tuple elements by
// position. A set's elements have no stable position and a null has no value
// to name it by, so a null set element's path ends at the set itself.
// Returns whether anything was found.
bool AppendNullElementFindings(Diagnostics& diags, const HostValue& value);

}  // namespace plugin
