// The resource calls of the protocol-4 provider object: Diff (the plan
// rules), Apply (the apply rules), Refresh (the read) and ImportState (the
// importer), each one framework call between its records.

#include <string>
#include <utility>
#include <vector>

#include "plugin/codec/state.h"
#include "plugin/netrpc/calls.h"
#include "plugin/netrpc/records.h"
#include "plugin/netrpc/values.h"
#include "plugin/provider/dynamic.h"
#include "plugin/provider/plan.h"
#include "plugin/provider/resource_call.h"
#include "plugin/provider/view.h"
#include "plugin/rpc/jsonrpc.h"

namespace plugin::netrpc::calls {
namespace {

using statuscake::Mode;

// The state record under "state", read as `type`.
base::Result<HostValue> PriorState(const json& arg, const HostType& type) {
  base::Result<HostValue> prior = StateFromRecord(MemberOr(arg, "state"), type);
  if (!prior.ok()) return ArgumentError("state", prior.error());
  return prior;
}

bool IsComputed(const AttributeTable& table, const std::string& name) {
  auto it = table.find(name);
  if (it == table.end()) return name == kIdAttribute;  // the implicit identifier
  return it->second.mode == Mode::Computed;
}

// The proposed new state a host makes of a configuration: the configured
// values, and for computed attributes the configuration leaves null, the
// prior value (unknown when there is no prior object). A null configuration
// proposes to destroy the object.
HostValue Proposed(const HostValue& config, const HostValue& prior, const AttributeTable& table) {
  if (!config.IsKnown()) return config;
  const auto& attrs = config.type().attributes();
  std::vector<HostValue> values;
  values.reserve(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    const HostValue& v = config.Elements()[i];
    if (v.IsNull() && IsComputed(table, attrs[i].name)) {
      values.push_back(prior.IsKnown() ? prior.Elements()[i] : HostValue::Unknown(attrs[i].type));
    } else {
      values.push_back(v);
    }
  }
  return HostValue::Object(config.type(), std::move(values));
}

// The state record of a response's state; `fallback` when the response
// carries none.
json StateResult(const gnplugin5::DynamicValue& state, const HostType& type, const json& fallback,
                 json& error) {
  if (state.msgpack().empty()) return fallback;
  base::Result<HostValue> v = DecodeDynamicValue(state, type);
  base::Result<json> record = v.ok() ? StateToRecord(*v) : base::Result<json>(v.error());
  if (!record.ok()) {
    if (error.is_null()) error = ErrorRecord(record.error().message());
    return fallback;
  }
  return std::move(record).value();
}

// The framework's plan of a Diff call: the planned state, or when there is
// none the result record with the error.
struct DiffPlan {
  HostValue proposed;
  ResourcePlan plan;
  const HostValue* planned = nullptr;
  std::vector<std::string> requires_new;
  json failed;
};

// The framework's plan runs on the values read from the records directly:
// the MessagePack round trip of the protocol-5 messages would give the same
// values back. The configuration is not encoded at all, as the plan does not
// read it (and a value that the record reader accepts always encodes).
void PlanDiff(const ResourceTarget& target, const HostValue& prior, const HostValue& config, DiffPlan& out) {
  Diagnostics diags;
  out.proposed = Proposed(config, prior, target.definition->schema);
  out.plan = PlanDecoded(target, prior, out.proposed, {}, diags);
  json error = ErrorRecordOf(diags);
  if (!error.is_null() || out.plan.answer == PlanAnswer::kFailed) {
    out.failed = json{{"diff", nullptr}, {"error", std::move(error)}};
    return;
  }
  out.planned = &prior;
  if (out.plan.answer == PlanAnswer::kProposed) {
    out.planned = &out.proposed;
  } else if (out.plan.answer == PlanAnswer::kPlanned) {
    out.planned = &out.plan.plan.planned;
    if (out.plan.plan.requires_replace) out.requires_new.emplace_back(kIdAttribute);
  }
}

json DiffFailed(const base::Error& e) { return json{{"diff", nullptr}, {"error", ErrorRecord(e.message())}}; }

}  // namespace

json DiffResult(const ResourceTarget& target, const HostValue& prior, const HostValue& config) {
  DiffPlan d;
  PlanDiff(target, prior, config, d);
  if (d.planned == nullptr) return std::move(d.failed);
  base::Result<json> diff = DiffRecord(prior, *d.planned, d.requires_new);
  if (!diff.ok()) return DiffFailed(diff.error());
  return json{{"diff", std::move(diff).value()}, {"error", nullptr}};
}

std::string DiffReplyLine(const json& id, const ResourceTarget& target, const HostValue& prior,
                          const HostValue& config) {
  DiffPlan d;
  PlanDiff(target, prior, config, d);
  if (d.planned == nullptr) return mux::EncodeReply({id, std::move(d.failed), std::nullopt});
  std::string result;
  result.reserve(512);  // a few entries without a reallocation
  result = R"({"diff":)";
  base::Status written = AppendDiffRecordText(prior, *d.planned, d.requires_new, result);
  if (!written.ok()) return mux::EncodeReply({id, DiffFailed(written.error()), std::nullopt});
  result += R"(,"error":null})";
  return mux::EncodeReplyText(id, result);
}

base::Result<json> Diff(ProviderState& p, const json& arg) {
  ASSIGN_OR_RETURN(std::string type, InstanceType(arg));
  Diagnostics diags;
  const ResourceTarget target = LookUpResource(p, type, diags);
  if (target.definition == nullptr) return json{{"diff", nullptr}, {"error", ErrorRecordOf(diags)}};
  const HostType& t = *target.type;
  ASSIGN_OR_RETURN(HostValue prior, PriorState(arg, t));
  base::Result<HostValue> config = ValueFromJSON(MemberOr(arg, "config"), t);
  if (!config.ok()) return ArgumentError("config", config.error());
  return DiffResult(target, prior, *config);
}

base::Result<json> Apply(ProviderState& p, const json& arg) {
  ASSIGN_OR_RETURN(std::string type, InstanceType(arg));
  gnplugin5::ApplyResourceChange::Request req;
  gnplugin5::ApplyResourceChange::Response resp;
  req.set_type_name(type);
  const HostType* t = p.ResourceType(type);
  if (t) {
    ASSIGN_OR_RETURN(HostValue prior, PriorState(arg, *t));
    base::Result<HostValue> planned = PlannedFromDiff(prior, MemberOr(arg, "diff"), *t);
    if (!planned.ok()) return ArgumentError("diff", planned.error());
    RETURN_IF_ERROR(EncodeDynamicValue(prior, *t, req.mutable_prior_state()));
    RETURN_IF_ERROR(EncodeDynamicValue(*planned, *t, req.mutable_planned_state()));
    *req.mutable_config() = req.planned_state();
  }
  plugin::ApplyResourceChange(p, req, &resp);
  json error = ErrorRecordOf(resp.diagnostics());
  // Without an object of a known type the prior state is the answer.
  json state = t ? StateResult(resp.new_state(), *t, MemberOr(arg, "state"), error) : MemberOr(arg, "state");
  return json{{"state", std::move(state)}, {"error", std::move(error)}};
}

base::Result<json> Refresh(ProviderState& p, const json& arg) {
  ASSIGN_OR_RETURN(std::string type, InstanceType(arg));
  gnplugin5::ReadResource::Request req;
  gnplugin5::ReadResource::Response resp;
  req.set_type_name(type);
  const HostType* t = p.ResourceType(type);
  if (t) {
    ASSIGN_OR_RETURN(HostValue current, PriorState(arg, *t));
    RETURN_IF_ERROR(EncodeDynamicValue(current, *t, req.mutable_current_state()));
  }
  plugin::ReadResource(p, req, &resp);
  json error = ErrorRecordOf(resp.diagnostics());
  json state = t ? StateResult(resp.new_state(), *t, nullptr, error) : json(nullptr);
  return json{{"state", std::move(state)}, {"error", std::move(error)}};
}

base::Result<json> ImportState(ProviderState& p, const json& arg) {
  ASSIGN_OR_RETURN(std::string type, InstanceType(arg));
  ASSIGN_OR_RETURN(std::string id, TextArgument(arg, "id"));
  gnplugin5::ImportResourceState::Request req;
  gnplugin5::ImportResourceState::Response resp;
  req.set_type_name(type);
  req.set_id(id);
  plugin::ImportResourceState(p, req, &resp);
  json error = ErrorRecordOf(resp.diagnostics());
  json states = json::array();
  for (const auto& imported : resp.imported_resources()) {
    const HostType* t = p.ResourceType(imported.type_name());
    if (!t) continue;
    json state = StateResult(imported.state(), *t, nullptr, error);
    if (state.is_null()) continue;
    state["type"] = imported.type_name();
    base::Result<json> meta = ParseJSONObject(imported.private_());
    if (meta.ok()) state["meta"] = std::move(meta).value();
    states.push_back(std::move(state));
  }
  return json{{"states", std::move(states)}, {"error", std::move(error)}};
}

}  // namespace plugin::netrpc::calls
