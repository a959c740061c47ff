// Validation of a configuration against an attribute table: required,
// computed-only, conflicting, whole-number and deprecated attributes, and keys
// that name no attribute. Used for the provider configuration and for the
// configuration of a resource type.
//
// Thread safety: pure functions (the environment is read, not written).
#pragma once

#include <optional>
#include <string>

#include "plugin/codec/diagnostics.h"
#include "plugin/codec/value.h"
#include "plugin/provider/view.h"

namespace plugin {

// For an int attribute whose known value lies outside the signed 32-bit
// range (the values an operation can receive), the error "NAME: must be a
// whole number between -2147483648 and 2147483647, got V" with the
// attribute's path; nullopt otherwise. A value the user never wrote must not
// reach the service in its place.
std::optional<base::Error> Int32RangeError(const std::string& name,
                                           const statuscake::AttributeSpec& decl,
                                           const HostValue& value);

// Appends Int32RangeError for each attribute of `object` (an object of the
// table's attributes); true when there was any.
bool AppendInt32RangeFindings(const AttributeTable& table, const HostValue& object,
                              Diagnostics& diags);

// Appends the findings for `config` (an object; a null object has no
// entries, an unknown one is not checked): all warnings first, then all
// errors. With `whole_numbers`, int attributes must hold whole numbers.
void ValidateConfig(const AttributeTable& table, const HostValue& config, bool whole_numbers,
                    Diagnostics& diags);

}  // namespace plugin
