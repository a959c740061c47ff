// Planning a change of one resource object under the legacy rules: from the
// prior state and the host's proposed new state to the planned state.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "plugin/codec/diagnostics.h"
#include "plugin/codec/value.h"
#include "plugin/provider/changes.h"
#include "plugin/provider/resource_call.h"

namespace plugin {

struct PlannedObject {
  // False when no attribute changes: the plan is the prior state as sent.
  bool changed = false;
  HostValue planned;              // when changed
  bool requires_replace = false;  // the planned identifier is null or unknown
};

// Plans the change from `prior` (null for a create) to `proposed` (a known
// object of rules.type()):
// 1. every attribute's change by the change rules; none: not changed;
// 2. otherwise the changed object (ApplyChangeRules); when it is
//    legacy-equivalent to the prior state, the prior state instead;
// 3. on create, each computed attribute whose planned value is null becomes
//    unknown;
// 4. a replacement is required when the planned identifier is null or unknown.
PlannedObject PlanObject(const ChangeRules& rules, const HostValue& prior,
                         const HostValue& proposed);

// What PlanResourceChange answers once its values are decoded.
enum class PlanAnswer {
  kFailed,    // an error is in the diagnostics; no planned state
  kProposed,  // a destroy: the proposed new state as sent
  kPrior,     // no change: the prior state as sent
  kPlanned,   // plan.planned (and plan.requires_replace)
};

struct ResourcePlan {
  PlanAnswer answer = PlanAnswer::kFailed;
  PlannedObject plan;  // with kPlanned
};

// The steps of PlanResourceChange between decoding its states and encoding
// its answer, for callers that hold the values already: the private data
// check, the null-element and 32-bit range findings on `proposed`, the
// wholly unknown states, and PlanObject. `prior` and `proposed` are of
// *target.type; errors go to `diags`.
ResourcePlan PlanDecoded(const ResourceTarget& target, const HostValue& prior,
                         const HostValue& proposed, std::string_view prior_private,
                         Diagnostics& diags);

}  // namespace plugin
