// Reading a stored state for upgrade: the flat or JSON form kept by the host,
// as a value of the resource's current object type.
//
// Thread safety: pure functions (apart from the process-wide log).
#pragma once

#include <optional>

#include "base/result.h"
#include "gnplugin5.pb.h"
#include "plugin/codec/value.h"

namespace plugin {

// The stored state `raw` as a value of `type` (an object type):
// - flat entries, when there are any, are read with `type` and turned into a
//   JSON object; otherwise the JSON form is parsed (numbers pass through a
//   double either way);
// - members that `type` does not have, at any depth of object-typed values,
//   are dropped, each with the log line
//   "[DEBUG] attribute %q no longer present in schema";
// - the object is read as `type`, missing attributes as null.
// nullopt, after the log line "[DEBUG] no state provided to upgrade", when
// there is neither a flat entry nor JSON text.
base::Result<std::optional<HostValue>> ReadStoredState(const gnplugin5::RawState& raw,
                                                       const HostType& type);

}  // namespace plugin
