// Defaults from the environment, as attribute declarations name them: a
// variable gives a default only while it is set to a non-empty value. The
// environment is read at every lookup, never cached.
//
// Thread safety: safe for concurrent use as long as nothing in the process
// changes the environment at the same time.
#pragma once

#include <optional>
#include <string>

#include "plugin/definition/definition.h"

namespace plugin {

// The value of `variable` when it is set and not empty.
std::optional<std::string> NonEmptyEnv(const std::string& variable);

// The value of `spec`'s default-from-environment variable, when it names one
// that is set and not empty.
std::optional<std::string> EnvDefault(const statuscake::AttributeSpec& spec);

}  // namespace plugin
