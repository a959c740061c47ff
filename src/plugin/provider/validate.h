// Validation of a configuration against an attribute table: required,
// computed-only, conflicting, whole-number and deprecated attributes, and keys
// that name no attribute. Used for the provider configuration and for the
// configuration of a resource type.
//
// Thread safety: pure functions (the environment is read, not written).
#pragma once

#include "plugin/codec/diagnostics.h"
#include "plugin/codec/value.h"
#include "plugin/provider/view.h"

namespace plugin {

// Appends the findings for `config` (an object; a null object has no
// entries, an unknown one is not checked): all warnings first, then all
// errors. With `whole_numbers`, int attributes must hold whole numbers.
void ValidateConfig(const AttributeTable& table, const HostValue& config, bool whole_numbers,
                    Diagnostics& diags);

}  // namespace plugin
