#include "plugin/provider/env.h"

#include <cstdlib>

namespace plugin {

std::optional<std::string> NonEmptyEnv(const std::string& variable) {
  const char* v = std::getenv(variable.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> EnvDefault(const statuscake::AttributeSpec& spec) {
  if (spec.default_env.empty()) return std::nullopt;
  return NonEmptyEnv(spec.default_env);
}

}  // namespace plugin
