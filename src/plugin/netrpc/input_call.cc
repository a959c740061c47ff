// "Plugin.Input": completing a provider configuration with answers from the
// host's input service. Each required provider attribute that has neither a
// value nor a default (a declared one, or one from its environment variable)
// is asked for with a "Plugin.Input" call on a stream to the host; a
// non-empty answer becomes the attribute's value, an empty one leaves it
// unset.

#include <string>
#include <utility>
#include <vector>

#include "plugin/codec/convert.h"
#include "plugin/netrpc/calls.h"
#include "plugin/netrpc/records.h"
#include "plugin/netrpc/values.h"
#include "plugin/provider/dynamic.h"
#include "plugin/provider/env.h"
#include "plugin/rpc/rpc_client.h"

namespace plugin::netrpc::calls {
namespace {

using statuscake::AttributeSpec;

bool NeedsAnswer(const AttributeSpec& decl, const HostValue* value) {
  return decl.mode == statuscake::Mode::Required && !decl.default_value && !EnvDefault(decl) &&
         (value == nullptr || value->IsNull());
}

// Asks the host for every attribute that needs an answer and returns the
// completed configuration.
base::Result<HostValue> AskHost(ProviderState& p, mux::RpcClient& host, HostValue config) {
  for (const auto& [name, decl] : p.definition().schema) {
    if (!NeedsAnswer(decl, config.Attribute(name))) continue;
    const json question = {{"id", name}, {"query", name}, {"description", decl.description}};
    ASSIGN_OR_RETURN(json answer, host.Call("Plugin.Input", question));
    if (!answer.is_string()) return base::Error("input for " + name + ": the answer must be a string");
    if (answer.get_ref<const std::string&>().empty()) continue;
    ASSIGN_OR_RETURN(HostValue text, HostValue::String(answer.get<std::string>()));
    base::Result<HostValue> value = ConvertTo(text, AttributeHostType(decl.type));
    if (!value.ok()) return base::Error("input for " + name + ": " + value.error().message());
    config = config.WithAttribute(name, std::move(value).value());
  }
  return config;
}

}  // namespace

base::Result<json> Input(ProviderState& p, const Dialer& dial, const json& arg) {
  RETURN_IF_ERROR(RequireObject(arg));
  const json& number = MemberOr(arg, "input");
  if (!number.is_number_unsigned() || number.get<uint64_t>() > UINT32_MAX) {
    return ArgumentError("\"input\" must be a stream number");
  }
  const HostType& type = p.ConfigType();
  base::Result<HostValue> read = ValueFromJSON(MemberOr(arg, "config"), type);
  if (!read.ok()) return ArgumentError("config", read.error());
  HostValue config = std::move(read).value();
  if (!config.IsKnown()) {
    std::vector<HostValue> nulls;
    for (const HostType::Attribute& a : type.attributes()) nulls.push_back(HostValue::Null(a.type));
    config = HostValue::Object(type, std::move(nulls));
  }

  // The stream is the host's input service until the questions are done;
  // the client closes it when it goes.
  base::Result<std::unique_ptr<mux::RpcClient>> host = dial(number.get<uint32_t>());
  if (!host.ok()) return json{{"config", nullptr}, {"error", ErrorRecord(host.error().message())}};
  base::Result<HostValue> completed = AskHost(p, **host, std::move(config));
  if (!completed.ok()) return json{{"config", nullptr}, {"error", ErrorRecord(completed.error().message())}};
  return json{{"config", JSONFromValue(*completed)}, {"error", nullptr}};
}

}  // namespace plugin::netrpc::calls
