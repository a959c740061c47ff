// Steps shared by the resource change methods: finding the resource type a
// call names, the configured client that operations need, the plug-in's own
// private data, and running an operation.
//
// Thread safety: pure functions over per-call data; ProviderState is safe for
// concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "plugin/codec/diagnostics.h"
#include "plugin/codec/value.h"
#include "plugin/definition/definition.h"
#include "plugin/provider/framework.h"

namespace plugin {

// The error text of a call that needs the configured client before any
// successful Configure.
inline constexpr std::string_view kNotConfigured =
    "the provider is not configured: a successful Configure must come before this resource "
    "operation";

class ChangeRules;  // changes.h

// A resource type the provider offers: its declarations, object type and
// change rules.
struct ResourceTarget {
  const statuscake::ResourceDefinition* definition = nullptr;
  const HostType* type = nullptr;
  const ChangeRules* rules = nullptr;
};

// The resource type named `type_name`, or nullptr members after appending
// the ERROR "unknown resource type: %s" to `diags`.
ResourceTarget LookUpResource(const ProviderState& p, const std::string& type_name,
                              Diagnostics& diags);

// `dv` decoded as `type`, or nullopt after appending the decoding error.
std::optional<HostValue> DecodeState(const gnplugin5::DynamicValue& dv, const HostType& type,
                                     Diagnostics& diags);

// `value` encoded as `type`, or nullopt after appending the encoding error.
std::optional<std::string> EncodeState(const HostValue& value, const HostType& type,
                                       Diagnostics& diags);

// The configured client, or nullptr after appending the ERROR kNotConfigured.
std::shared_ptr<const statuscake::Meta> ConfiguredMeta(const ProviderState& p,
                                                       Diagnostics& diags);

// Private data as the plug-in writes it: empty bytes and the JSON literal null
// read as the empty object; anything else must be a JSON object whose member
// "_new_extra_shim", when present, is an object too.
base::Result<nlohmann::json> ParsePrivate(std::string_view bytes);

// Runs `op` on `view`; a resource type that declares no such operation gives
// an error instead of a call.
base::Status RunOperation(const statuscake::Operation& op, std::string_view what,
                          statuscake::ResourceView& view, const statuscake::Meta& meta);

// Appends the error `status` (when not ok) as an operation error.
void AppendIfError(Diagnostics& diags, const base::Status& status);

}  // namespace plugin
