// Stored states handed back by the host for upgrade: the JSON form and the
// legacy flat form, and the way from a value back to a JSON object.
//
// JSON form: one member per attribute; null for null; true/false for bool
// (also a string that converts to bool); a number for number (also a string
// of decimal text); a string for string (also a number or bool, as its text);
// arrays for lists, sets and tuples; objects for maps and objects;
// {"value":V,"type":T} for a value wanted as dynamic. Missing attributes read
// as null. A JSON number is its decimal text: read with a 512-bit mantissa
// (integers exactly), and, where a string is wanted, that text itself.
// Errors are of kind PathError ("bool is required", "number is required",
// "string is required", ... with attribute steps for objects).
//
// Flat form: one string per leaf keyed by a dotted path (K.# counts of lists
// and sets, K.% counts of maps, K.0, K.1, ... list elements, K.X set
// elements, K.key map entries, K.X.name attributes of objects in collections).
// The text kUnknownMarker as a leaf, a count or at K stands for unknown.
// Errors are plain: "invalid value for %q in state: %s", "invalid count value
// for %q in state: %s". A count larger than the number of entries of the whole
// flat state is refused as an invalid count (elements always have entries).
//
// Thread safety: pure functions.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "plugin/codec/path.h"
#include "plugin/codec/value.h"

namespace plugin {

inline constexpr std::string_view kUnknownMarker = "74D93920-ED26-11E3-AC10-0800200C9A66";

// Parses `bytes` as one JSON object; the error is the JSON reader's text (or
// "state is not a JSON object").
base::Result<nlohmann::json> ParseJSONObject(std::string_view bytes);

// Removes from `object`, at any depth of object-typed attributes, every
// member that `type` (an object type) does not have, calling `dropped` with
// each removed member's name.
void DropMembersNotInType(nlohmann::json& object, const HostType& type,
                          const std::function<void(const std::string& name)>& dropped);

// Parses `bytes` as one JSON object whose numbers keep their text: each is
// held as a binary value (a kind JSON text never gives) with the number's
// bytes. Errors as ParseJSONObject.
base::Result<nlohmann::json> ParseJSONState(std::string_view bytes);

// Reads a JSON state as a value of `type`: as parsed by ParseJSONState, or as
// written by ValueToJSON (JSON numbers taken exactly).
base::Result<HostValue> DecodeJSONState(const nlohmann::json& json, const HostType& type);
// ParseJSONState, then the above. (A name of its own: text converts to
// nlohmann::json implicitly.)
base::Result<HostValue> DecodeJSONStateText(std::string_view bytes, const HostType& type);

// Writes `value` (as a value wanted as `type`, after ConvertTo) in the JSON
// form above; numbers stay exact: integers in the signed 64-bit range and
// finite doubles as JSON numbers, any other number as a binary value holding
// its decimal text (as ParseJSONState gives). An unknown value anywhere
// fails with "value is not known" (PathError).
base::Result<nlohmann::json> ValueToJSON(const HostValue& value, const HostType& type);

// Reads a flat state as a value of `type` (an object type).
base::Result<HostValue> DecodeFlatState(const std::map<std::string, std::string>& flat,
                                        const HostType& type);

// A flat state as (key, text) views in ascending key order, no key twice:
// the entries as a reader finds them in its input, without copying them.
using FlatEntryViews = std::vector<std::pair<std::string_view, std::string_view>>;

// The same as DecodeFlatState, from entry views (the same value or error).
base::Result<HostValue> DecodeFlatStateViews(const FlatEntryViews& flat, const HostType& type);

}  // namespace plugin
