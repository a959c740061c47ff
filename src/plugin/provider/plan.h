// Planning a change of one resource object under the legacy rules: from the
// prior state and the host's proposed new state to the planned state.
//
// Thread safety: pure functions.
#pragma once

#include "plugin/codec/value.h"
#include "plugin/provider/changes.h"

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

}  // namespace plugin
