// Plugin.Diff request lines read straight into the values of the call: the
// prior state from its flat record, the configuration as the resource
// type's value, without the JSON tree of the line that DecodeRequest builds
// and the handler then reads again.
//
// It takes the usual line only: plain JSON (plain_json.h) with the members
// "method" ("Plugin.Diff"), "params" (one argument) and "id" (an integer or
// text), an argument whose "info" names a resource type of the provider,
// whose "state" reads as that type, and whose "config" holds only null, the
// unknown marker, text for strings, true/false for bools, integers for
// numbers, arrays for lists and sets, and objects for objects, each member
// once. Any other line it leaves to the general path, which answers it
// (with its errors) as before; what it takes gets the same reply line.
//
// Thread safety: a pure function over a ProviderState that is safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "plugin/provider/framework.h"
#include "plugin/rpc/rpc_server.h"

namespace plugin::netrpc {

// The call of `line`, its reply computed with `provider`, or nullopt.
std::optional<mux::RpcServer::DirectCall> ReadDiffLine(const std::shared_ptr<ProviderState>& provider,
                                                       std::string_view line, size_t max_depth);

}  // namespace plugin::netrpc
