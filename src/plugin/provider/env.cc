/*
 * Looks up attribute defaults in the process environment, treating a variable set to the empty
 * string the same as an unset one.
 */
#include "plugin/provider/env.h"

#include "platform/platform.h"

namespace plugin {

std::optional<std::string> NonEmptyEnv(const std::string& variable) {
  std::optional<std::string> v = platform::GetEnv(variable);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> EnvDefault(const statuscake::AttributeSpec& spec) {
  if (spec.default_env.empty()) return std::nullopt;
  return NonEmptyEnv(spec.default_env);
}

}  // namespace plugin
