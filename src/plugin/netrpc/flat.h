// Writing values in the legacy flat form, the form that DecodeFlatState
// (plugin/codec/state.h) reads: one string per leaf keyed by a dotted path.
//
//   null                  no entry at all
//   bool, number, string  K = "true"/"false", the number's text, the text
//   list, tuple           K.# = count, K.0, K.1, ... the elements
//   set                   K.# = count, K.H per element, H the element's hash
//                         code (statuscake::StringSet::HashCode of its text;
//                         "~N" for an unknown element, the position N for an
//                         element that is a collection or object)
//   map                   K.% = count, K.key per entry
//   object                K.name per attribute (at the top: name)
//   unknown               kUnknownMarker at K.# (list, set, tuple), K.%
//                         (map) or K (anything else)
//
// Thread safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "plugin/codec/value.h"

namespace plugin::netrpc {

using FlatState = std::map<std::string, std::string>;

// The same entries as a FlatState holds, as (key, text) pairs in ascending
// key order, each key once: cheaper to build and to walk for the few keys
// of one attribute.
using FlatEntries = std::vector<std::pair<std::string, std::string>>;

// The flat form of a known object's attributes; a null object has none.
// Fails for a dynamic value that is not a primitive (it has no flat form).
// REQUIRES: `object` is of an object type.
base::Result<FlatState> FlattenObject(const HostValue& object);

// Adds the entries of one value under `key` (a top-level attribute's name)
// to `out`.
base::Status AppendFlat(const std::string& key, const HostValue& value, FlatState& out);

// The entries that AppendFlat adds to an empty map, into `out` (cleared
// first) in the map's order.
base::Status FlattenAttribute(const std::string& key, const HostValue& value, FlatEntries& out);

}  // namespace plugin::netrpc
