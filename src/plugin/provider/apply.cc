#include "plugin/provider/apply.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/provider/dynamic.h"
#include "plugin/provider/framework.h"
#include "plugin/provider/resource_call.h"
#include "plugin/provider/validate.h"
#include "plugin/provider/view.h"

namespace plugin {
namespace {

// The private data of an apply whose state comes from the operation.
constexpr std::string_view kAppliedPrivate = "null";

// The identifier held in a decoded state, or "" when there is none.
std::string IdentifierOf(const HostValue& state) {
  if (!state.IsKnown()) return std::string();
  const HostValue* id = state.Attribute(kIdAttribute);
  if (id == nullptr || !id->IsKnown() || id->type().kind() != TypeKind::kString) return {};
  return std::string(id->AsString());
}

// Answers with a null new state: the object does not exist (any more).
void AnswerGone(const HostType& type, gnplugin5::ApplyResourceChange::Response* resp,
                Diagnostics& diags) {
  resp->clear_private_();
  resp->set_legacy_type_system(false);
  if (std::optional<std::string> null = EncodeState(HostValue::Null(type), type, diags)) {
    resp->mutable_new_state()->set_msgpack(std::move(*null));
  }
}

// Appends an error for each configurable attribute of `planned` that is not
// wholly known: the host resolves the configuration before it applies a
// plan, and the operation would otherwise send zero values in its place.
bool AppendUnknownConfiguration(const ChangeRules& rules, const HostValue& planned,
                                Diagnostics& diags) {
  bool found = false;
  const auto& attrs = rules.type().attributes();
  for (size_t i = 0; i < attrs.size(); ++i) {
    const ChangeKind kind = rules.rules()[i].kind;
    if (kind != ChangeKind::kPrimitive && kind != ChangeKind::kSet) continue;
    if (planned.Elements()[i].IsWhollyKnown() || planned.Elements()[i].IsNull()) continue;
    AppendError(diags, PathErrorAt({PathStep::Attribute(attrs[i].name)},
                                   "the planned value is not known; it must be known to apply"));
    found = true;
  }
  return found;
}

}  // namespace

HostValue ApplyOverlay(const ChangeRules& rules, const HostValue& prior,
                       const HostValue& planned) {
  std::vector<HostValue> known = planned.Elements();
  std::vector<bool> unknown(known.size(), false);
  for (size_t i = 0; i < known.size(); ++i) {
    if (known[i].IsUnknown()) {
      unknown[i] = true;
      known[i] = HostValue::Null(rules.rules()[i].type);
    }
  }
  ChangedObject changes =
      ApplyChangeRules(rules, prior, HostValue::Object(rules.type(), std::move(known)));
  std::vector<HostValue> values = changes.object.Elements();
  for (size_t i = 0; i < values.size(); ++i) {
    if (unknown[i]) values[i] = HostValue::Unknown(rules.rules()[i].type);
  }
  return HostValue::Object(rules.type(), std::move(values));
}

HostValue Reconcile(const ChangeRules& rules, const HostValue& result, const HostValue& planned) {
  const std::vector<HostValue>& r = result.Elements();
  const std::vector<HostValue>& l = planned.Elements();
  std::vector<HostValue> values;
  values.reserve(r.size());
  for (size_t i = 0; i < r.size(); ++i) {
    const bool is_set = rules.rules()[i].type.kind() == TypeKind::kSet;
    bool take_planned = false;
    if (l[i].IsUnknown()) {
      take_planned = false;
    } else if (l[i].IsNull()) {
      take_planned = is_set && r[i].IsKnown() && r[i].Length() == 0;  // an empty set stays null
    } else {
      take_planned = is_set || r[i].IsNull();
    }
    values.push_back(take_planned ? l[i] : r[i]);
  }
  return HostValue::Object(rules.type(), std::move(values));
}

void ApplyResourceChange(ProviderState& p, const gnplugin5::ApplyResourceChange::Request& req,
                         gnplugin5::ApplyResourceChange::Response* resp) {
  // Until an operation has run, the answer is the prior state as sent.
  if (req.has_prior_state()) *resp->mutable_new_state() = req.prior_state();
  Diagnostics diags;
  auto finish = [&]() { CopyTo(diags, resp->mutable_diagnostics()); };

  const ResourceTarget target = LookUpResource(p, req.type_name(), diags);
  if (target.definition == nullptr) return finish();
  const HostType& type = *target.type;
  const statuscake::ResourceDefinition& resource = *target.definition;

  const std::optional<HostValue> prior = DecodeState(req.prior_state(), type, diags);
  if (!prior) return finish();
  const std::optional<HostValue> planned = DecodeState(req.planned_state(), type, diags);
  if (!planned) return finish();
  if (base::Result<nlohmann::json> priv = ParsePrivate(req.planned_private()); !priv.ok()) {
    AppendError(diags, priv.error());
    return finish();
  }
  if (prior->IsUnknown() || planned->IsUnknown()) {
    AppendError(diags, base::Error(prior->IsUnknown() ? "the prior state is wholly unknown"
                                                      : "the planned state is wholly unknown"));
    return finish();
  }
  const std::string prior_id = IdentifierOf(*prior);

  if (planned->IsNull()) {
    if (!prior_id.empty()) {
      // Without a client nothing can be deleted; the prior state stays, so
      // that the object is not forgotten while it still exists.
      std::shared_ptr<const statuscake::Meta> meta = ConfiguredMeta(p, diags);
      if (meta == nullptr) return finish();
      HostResourceView view(resource.schema, type, *prior);
      const base::Status deleted = RunOperation(resource.del, "delete", view, *meta);
      if (!deleted.ok()) {
        // The object still exists in the service: the prior state stays as
        // sent, so that the host keeps tracking it and can delete it later.
        AppendOperationError(diags, deleted.error());
        return finish();
      }
    }
    AnswerGone(type, resp, diags);
    return finish();
  }

  const ChangeRules& rules = *target.rules;
  if (AppendUnknownConfiguration(rules, *planned, diags)) return finish();
  HostValue values = ApplyOverlay(rules, *prior, *planned);
  // An int the operation cannot receive as 32 bits is refused as validation
  // and plan refuse it; the view would otherwise hand it over clamped.
  if (AppendInt32RangeFindings(resource.schema, values, diags)) return finish();
  std::shared_ptr<const statuscake::Meta> meta = ConfiguredMeta(p, diags);
  if (meta == nullptr) return finish();
  HostResourceView view(resource.schema, type, std::move(values));
  const bool create = prior_id.empty();
  const base::Status done = RunOperation(create ? resource.create : resource.update,
                                         create ? "create" : "update", view, *meta);
  AppendIfError(diags, done);
  if (!create && !done.ok()) {
    // An update is one request; when it fails, nothing changed in the
    // service. The prior state goes back as sent, so that the next plan
    // proposes the same change again instead of taking it as made.
    resp->set_legacy_type_system(true);
    return finish();
  }

  if (view.identifier().empty()) {
    AnswerGone(type, resp, diags);
    return finish();
  }
  const HostValue result = Reconcile(rules, view.Content(), *planned);
  std::optional<std::string> encoded = EncodeState(result, type, diags);
  if (!encoded) return finish();
  *resp->mutable_new_state() = gnplugin5::DynamicValue();
  resp->mutable_new_state()->set_msgpack(std::move(*encoded));
  resp->set_private_(std::string(kAppliedPrivate));
  resp->set_legacy_type_system(true);
  finish();
}

}  // namespace plugin
