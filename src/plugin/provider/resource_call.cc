/*
 * Small steps that the resource methods chain together. Most report a failure by appending to the
 * caller's diagnostics and returning an empty result, so a caller need only test the result and
 * finish. ParsePrivate and RunOperation instead return the error and leave the reporting to the
 * caller.
 */
#include "plugin/provider/resource_call.h"

#include <utility>

#include "plugin/codec/msgpack.h"
#include "plugin/provider/dynamic.h"

namespace plugin {

ResourceTarget LookUpResource(const ProviderState& p, const std::string& type_name,
                              Diagnostics& diags) {
  const auto& resources = p.definition().resources;
  auto it = resources.find(type_name);
  const HostType* type = p.ResourceType(type_name);
  const ChangeRules* rules = p.ResourceChangeRules(type_name);
  // All three lookups must succeed, so a caller that finds `definition` set may dereference the
  // other two members as well.
  if (it == resources.end() || type == nullptr || rules == nullptr) {
    AppendOperationError(diags, base::Error("unknown resource type: " + type_name));
    return {};
  }
  return {&it->second, type, rules};
}

// A null state is a successful result holding a null HostValue; nullopt stands for a decoding
// failure alone.
std::optional<HostValue> DecodeState(const gnplugin5::DynamicValue& dv, const HostType& type,
                                     Diagnostics& diags) {
  base::Result<HostValue> v = DecodeDynamicValue(dv, type);
  if (!v.ok()) {
    AppendError(diags, v.error());
    return std::nullopt;
  }
  return std::move(v).value();
}

std::optional<std::string> EncodeState(const HostValue& value, const HostType& type,
                                       Diagnostics& diags) {
  base::Result<std::string> bytes = EncodeMsgpack(value, type);
  if (!bytes.ok()) {
    AppendError(diags, bytes.error());
    return std::nullopt;
  }
  return std::move(bytes).value();
}

std::shared_ptr<const statuscake::Meta> ConfiguredMeta(const ProviderState& p,
                                                       Diagnostics& diags) {
  std::shared_ptr<const statuscake::Meta> meta = p.meta();
  if (meta == nullptr) AppendOperationError(diags, base::Error(std::string(kNotConfigured)));
  return meta;
}

base::Result<nlohmann::json> ParsePrivate(std::string_view bytes) {
  // Empty bytes are not valid JSON, so they are handled before the parser sees them.
  if (bytes.empty()) return nlohmann::json::object();
  // With exceptions off, a syntax error yields a discarded value, which the next line turns into
  // an error.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error("invalid private data: not valid JSON");
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return base::Error("invalid private data: not a JSON object");
  // For example {} and {"_new_extra_shim":{}} pass, while {"_new_extra_shim":1} is refused.
  if (auto extra = j.find("_new_extra_shim"); extra != j.end() && !extra->is_object()) {
    return base::Error("invalid private data: \"_new_extra_shim\" is not a JSON object");
  }
  return j;
}

base::Status RunOperation(const statuscake::Operation& op, std::string_view what,
                          statuscake::ResourceView& view, const statuscake::Meta& meta) {
  // `what` serves the message only: "read" gives "the resource type declares no read operation".
  if (!op) return base::Error("the resource type declares no " + std::string(what) + " operation");
  return op(view, meta);
}

void AppendIfError(Diagnostics& diags, const base::Status& status) {
  if (!status.ok()) AppendOperationError(diags, status.error());
}

}  // namespace plugin
