// PrepareProviderConfig: fills the provider configuration's defaults,
// coerces it to the configuration type, checks it and hands it back.

#include <optional>
#include <string>
#include <utility>

#include "base/quote.h"
#include "plugin/codec/convert.h"
#include "plugin/provider/dynamic.h"
#include "plugin/provider/env.h"
#include "plugin/provider/framework.h"
#include "plugin/provider/validate.h"

namespace plugin {
namespace {

using statuscake::AttributeSpec;
using statuscake::Value;
using statuscake::ValueType;

// The declared type a default value of this alternative carries by itself.
ValueType NaturalType(const Value& v) {
  switch (v.index()) {
    case 0:
      return ValueType::Bool;
    case 1:
      return ValueType::Int;
    case 2:
      return ValueType::Float;
    case 3:
      return ValueType::String;
    default:
      return ValueType::StringSet;
  }
}

// The default of one attribute before conversion: the declared value, else
// the environment's; nullopt when there is none, an error when the lookup
// fails.
std::optional<base::Result<HostValue>> LookUpDefault(const AttributeSpec& decl) {
  if (decl.default_value) {
    AttributeSpec natural;
    natural.type = NaturalType(*decl.default_value);
    return AttributeValue(natural, *decl.default_value);
  }
  if (std::optional<std::string> env = EnvDefault(decl)) return HostValue::String(*env);
  return std::nullopt;
}

bool IsEmptyString(const HostValue& v) {
  return v.IsKnown() && v.type().kind() == TypeKind::kString && v.AsString().empty();
}

// Puts the defaults in place of null top-level attributes. Fails (after
// adding its diagnostic) when a default cannot be found or converted.
base::Result<HostValue> ApplyDefaults(const AttributeTable& table, HostValue config,
                                      Diagnostics& diags) {
  if (!config.IsKnown()) return config;
  for (const auto& [name, decl] : table) {
    const HostValue* current = config.Attribute(name);
    if (current == nullptr || !current->IsNull() || !decl.deprecated.empty()) continue;
    std::optional<base::Result<HostValue>> found = LookUpDefault(decl);
    if (!found) continue;
    if (!found->ok()) {
      AppendError(diags, base::Error("error getting default for " + base::QuoteText(name) + ": " +
                                     found->error().message()));
      return found->error();
    }
    HostValue def = std::move(*found).value();
    if (decl.type == ValueType::Bool && IsEmptyString(def)) {
      AppendWarning(diags, "provider set empty string as default value for bool " + name);
      def = HostValue::Bool(false);
    }
    base::Result<HostValue> converted = ConvertTo(def, current->type());
    if (!converted.ok()) {
      AppendError(diags, base::Error("error setting default for " + base::QuoteText(name) + ": " +
                                     converted.error().message()));
      return converted.error();
    }
    config = config.WithAttribute(name, std::move(converted).value());
  }
  return config;
}

}  // namespace

void PrepareProviderConfig(ProviderState& p, const gnplugin5::PrepareProviderConfig::Request& req,
                           gnplugin5::PrepareProviderConfig::Response* resp) {
  Diagnostics diags;
  const AttributeTable& table = p.definition().schema;
  auto finish = [&]() { CopyTo(diags, resp->mutable_diagnostics()); };

  base::Result<HostValue> decoded = DecodeDynamicValue(req.config(), p.ConfigType());
  if (!decoded.ok()) {
    AppendError(diags, decoded.error());
    return finish();
  }
  base::Result<HostValue> with_defaults = ApplyDefaults(table, std::move(decoded).value(), diags);
  if (!with_defaults.ok()) return finish();
  base::Result<HostValue> config = ConvertTo(*with_defaults, p.ConfigType());
  if (!config.ok()) {
    AppendError(diags, config.error());
    return finish();
  }
  if (AppendNullElementFindings(diags, *config)) return finish();

  ValidateConfig(table, *config, p.whole_numbers(), diags);
  base::Status encoded = EncodeDynamicValue(*config, p.ConfigType(), resp->mutable_prepared_config());
  if (!encoded.ok()) {
    resp->clear_prepared_config();
    AppendError(diags, encoded.error());
  }
  finish();
}

}  // namespace plugin
