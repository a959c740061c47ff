/*
 * Turns a request to change one resource into a planned state. PlanResourceChange decodes the
 * prior and proposed states, PlanDecoded screens them and settles which kind of answer applies,
 * and PlanObject works out the new object. The kind of answer decides what goes back: bytes copied
 * from the request for a destroy or for no change, freshly encoded bytes otherwise. Errors gather
 * in one Diagnostics, which is copied to the response on whichever exit is taken.
 */
#include "plugin/provider/plan.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/provider/dynamic.h"
#include "plugin/provider/framework.h"
#include "plugin/provider/legacy.h"
#include "plugin/provider/resource_call.h"
#include "plugin/provider/validate.h"

namespace plugin {
namespace {

// The private data of a plan with changes: no extra values for the apply.
constexpr std::string_view kPlannedPrivate = R"({"_new_extra_shim":{}})";

// On create, computed attributes that the plan leaves null become unknown.
HostValue UnknownComputed(const ChangeRules& rules, const HostValue& planned) {
  // Values and rules are paired by position, so rules() must list the attributes in the order of
  // Elements().
  std::vector<HostValue> values = planned.Elements();
  for (size_t i = 0; i < values.size(); ++i) {
    const AttributeRule& rule = rules.rules()[i];
    if (rule.computed && values[i].IsNull()) values[i] = HostValue::Unknown(rule.type);
  }
  return HostValue::Object(rules.type(), std::move(values));
}

}  // namespace

PlannedObject PlanObject(const ChangeRules& rules, const HostValue& prior,
                         const HostValue& proposed) {
  ChangedObject changes = ApplyChangeRules(rules, prior, proposed);
  PlannedObject out;
  if (!changes.any_change) return out;
  out.changed = true;
  out.planned = std::move(changes.object);
  // Putting the prior state back leaves `changed` true, so PlanDecoded still answers kPlanned and
  // the state is encoded anew.
  if (LegacyEquivalent(out.planned, prior)) out.planned = prior;
  // A null or unknown object has no attributes to work on, so the steps below are skipped.
  if (!out.planned.IsKnown()) return out;
  if (prior.IsNull()) out.planned = UnknownComputed(rules, out.planned);
  if (const HostValue* id = out.planned.Attribute(kIdAttribute)) {
    // IsKnown is false for null as well as unknown, so a create whose identifier has no value yet
    // is marked too.
    out.requires_replace = !id->IsKnown();
  }
  return out;
}

ResourcePlan PlanDecoded(const ResourceTarget& target, const HostValue& prior,
                         const HostValue& proposed, std::string_view prior_private,
                         Diagnostics& diags) {
  // The answer starts as kFailed, so the early returns that follow an error need not set it.
  ResourcePlan out;
  // Tested first, so a destroy is answered without looking at the private data or the prior state.
  if (proposed.IsNull()) {
    out.answer = PlanAnswer::kProposed;
    return out;
  }
  if (base::Result<nlohmann::json> priv = ParsePrivate(prior_private); !priv.ok()) {
    AppendError(diags, priv.error());
    return out;
  }
  if (AppendNullElementFindings(diags, proposed)) return out;
  if (AppendInt32RangeFindings(target.definition->schema, proposed, diags)) return out;
  if (prior.IsUnknown() || proposed.IsUnknown()) {
    // When both states are unknown, only the prior one is named.
    AppendError(diags, base::Error(prior.IsUnknown() ? "the prior state is wholly unknown"
                                                     : "the proposed new state is wholly unknown"));
    return out;
  }
  out.plan = PlanObject(*target.rules, prior, proposed);
  out.answer = out.plan.changed ? PlanAnswer::kPlanned : PlanAnswer::kPrior;
  return out;
}

void PlanResourceChange(ProviderState& p, const gnplugin5::PlanResourceChange::Request& req,
                        gnplugin5::PlanResourceChange::Response* resp) {
  // Set before the first exit, so that failed answers carry it too.
  resp->set_legacy_type_system(true);
  Diagnostics diags;
  auto finish = [&]() { CopyTo(diags, resp->mutable_diagnostics()); };

  const ResourceTarget target = LookUpResource(p, req.type_name(), diags);
  if (target.definition == nullptr) return finish();
  const HostType& type = *target.type;

  const std::optional<HostValue> prior = DecodeState(req.prior_state(), type, diags);
  if (!prior) return finish();
  const std::optional<HostValue> proposed = DecodeState(req.proposed_new_state(), type, diags);
  if (!proposed) return finish();
  ResourcePlan plan = PlanDecoded(target, *prior, *proposed, req.prior_private(), diags);
  switch (plan.answer) {
    case PlanAnswer::kFailed:
      break;
    case PlanAnswer::kProposed:
      // A destroy: the plan is the proposal exactly as sent.
      resp->mutable_planned_state()->set_msgpack(req.proposed_new_state().msgpack());
      break;
    case PlanAnswer::kPrior:
      // Nothing changes: the plan is the prior state exactly as sent.
      resp->mutable_planned_state()->set_msgpack(req.prior_state().msgpack());
      break;
    case PlanAnswer::kPlanned: {
      // On failure neither the planned state nor the private data is set; the response carries
      // just the diagnostics.
      std::optional<std::string> planned = EncodeState(plan.plan.planned, type, diags);
      if (!planned) break;
      resp->mutable_planned_state()->set_msgpack(std::move(*planned));
      if (plan.plan.requires_replace) {
        resp->add_requires_replace()->add_steps()->set_attribute_name(std::string(kIdAttribute));
      }
      resp->set_planned_private(std::string(kPlannedPrivate));
      break;
    }
  }
  finish();
}

}  // namespace plugin
