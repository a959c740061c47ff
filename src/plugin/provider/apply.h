// Applying a planned change of one resource object: the values the create or
// update operation's view reads, and the reconciliation of the operation's
// result with the planned state.
//
// Thread safety: pure functions.
#pragma once

#include "plugin/codec/value.h"
#include "plugin/provider/changes.h"

namespace plugin {

// The object the operation's view reads: the changes from `prior` (null for
// a create) to `planned` by the change rules, with the planned unknown values
// counted as null, laid over the prior state; attributes planned unknown are
// unknown in it, so that they read as zero values and end null unless the
// operation writes them. REQUIRES: `planned` is a known object of
// rules.type(); `prior` null or such an object.
HostValue ApplyOverlay(const ChangeRules& rules, const HostValue& prior, const HostValue& planned);

// Reconciles the operation's result R with the planned value L, attribute by
// attribute:
//   L unknown                          -> R
//   L null, a set attribute, R empty   -> null
//   L null, otherwise                  -> R
//   L known, a set attribute           -> L
//   L known, otherwise                 -> L when R is null, else R
// REQUIRES: both are known objects of rules.type().
HostValue Reconcile(const ChangeRules& rules, const HostValue& result, const HostValue& planned);

}  // namespace plugin
