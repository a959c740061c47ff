// The plug-in sets the plug-in offers per protocol version, and the choice
// of one of them from the versions the host names.
//
// Thread safety: values and pure functions; a plug-in's functions are safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "plugin/definition/definition.h"
#include "plugin/h2/blocking_calls.h"
#include "plugin/h2/call.h"
#include "plugin/negotiation/handshake.h"

namespace plugin {

// A plug-in served over gRPC: adds the methods of its service to the
// server's table; the ones that block hand their work to `blocking`, which
// outlives every call.
struct GrpcPlugin {
  using AddMethods = std::function<void(h2::Methods& methods, h2::BlockingCalls& blocking)>;
  AddMethods add_methods;
};

// A plug-in served over the protocol-4 object RPC. `provider_factory` makes
// a fresh provider per dispense; it is empty for a plug-in with nothing
// behind it (the provisioner).
struct LegacyPlugin {
  std::function<statuscake::ProviderDefinition()> provider_factory;
};

using ServedPlugin = std::variant<GrpcPlugin, LegacyPlugin>;
using PluginSet = std::map<std::string, ServedPlugin>;  // plug-in name to plug-in
using PluginSetsByVersion = std::map<int32_t, PluginSet>;

// Version 4: "provider" (legacy, bound to `provider_factory`) and
// "provisioner" (legacy, nothing behind it). Version 5: "provider", the
// gRPC service whose methods `add_provider_methods` adds.
PluginSetsByVersion BuildPluginSets(std::function<statuscake::ProviderDefinition()> provider_factory,
                                    GrpcPlugin::AddMethods add_provider_methods);

struct NegotiatedProtocol {
  int32_t version = 0;
  ProtocolKind kind = ProtocolKind::NetRPC;
  PluginSet plugins;
};

// A decimal integer in the signed 32-bit range: an optional sign, then one
// or more ASCII digits, nothing else.
base::Result<int32_t> ParseInt32(std::string_view text);

// Chooses the protocol from `host_versions` (the text of
// PLUGIN_PROTOCOL_VERSIONS, comma-separated): the highest version offered
// in `sets` that the host names, else the lowest version offered. Each
// piece that is not a valid number is reported by appending
// "server sent invalid plugin version %q" (no line end) to `report`, and
// skipped. REQUIRES: `sets` is not empty.
NegotiatedProtocol NegotiateProtocol(std::string_view host_versions, const PluginSetsByVersion& sets,
                                     std::string& report);

}  // namespace plugin
