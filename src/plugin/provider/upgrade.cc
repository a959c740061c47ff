/*
 * Turns a stored resource state into a msgpack value of the resource's current type. Flat entries
 * are first rewritten as JSON, so that both stored forms share one path of pruning, decoding and
 * conversion. A failure at any step ends up in the diagnostics and leaves the upgraded state
 * unset.
 */
#include "plugin/provider/upgrade.h"

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "plugin/codec/convert.h"
#include "plugin/codec/state.h"
#include "plugin/provider/dynamic.h"
#include "plugin/provider/framework.h"
#include "plugin/provider/resource_call.h"

namespace plugin {

base::Result<std::optional<HostValue>> ReadStoredState(const gnplugin5::RawState& raw,
                                                       const HostType& type) {
  nlohmann::json json;
  if (!raw.flatmap().empty()) {
    const std::map<std::string, std::string> flat(raw.flatmap().begin(), raw.flatmap().end());
    ASSIGN_OR_RETURN(HostValue value, DecodeFlatState(flat, type));
    ASSIGN_OR_RETURN(json, ValueToJSON(value, type));
  } else if (raw.json().empty()) {
    base::LogLine("[DEBUG] no state provided to upgrade");
    return std::optional<HostValue>();
  } else {
    ASSIGN_OR_RETURN(json, ParseJSONState(raw.json()));
  }
  // Runs before the decode, so that DecodeJSONState sees only members that the type still has.
  DropMembersNotInType(json, type, [](const std::string& name) {
    base::LogLine("[DEBUG] attribute " + base::QuoteText(name) + " no longer present in schema");
  });
  ASSIGN_OR_RETURN(HostValue value, DecodeJSONState(json, type));
  ASSIGN_OR_RETURN(HostValue coerced, ConvertTo(value, type));
  return std::optional<HostValue>(std::move(coerced));
}

void UpgradeResourceState(ProviderState& p, const gnplugin5::UpgradeResourceState::Request& req,
                          gnplugin5::UpgradeResourceState::Response* resp) {
  Diagnostics diags;
  // Captures diags by reference and copies what has been collected when it runs, so each return
  // path must call it or its diagnostics are lost.
  auto finish = [&]() { CopyTo(diags, resp->mutable_diagnostics()); };

  const ResourceTarget target = LookUpResource(p, req.type_name(), diags);
  if (target.definition == nullptr) return finish();

  base::Result<std::optional<HostValue>> state = ReadStoredState(req.raw_state(), *target.type);
  if (!state.ok()) {
    AppendError(diags, state.error());
    return finish();
  }
  // No stored state is not an error: the response then carries no upgraded state.
  if (!state->has_value()) return finish();
  if (std::optional<std::string> bytes = EncodeState(**state, *target.type, diags)) {
    resp->mutable_upgraded_state()->set_msgpack(std::move(*bytes));
  }
  finish();
}

}  // namespace plugin
