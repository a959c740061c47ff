// The schema, configuration and data-source calls of the protocol-4
// provider object.

#include <string>
#include <vector>

#include "plugin/netrpc/calls.h"
#include "plugin/netrpc/records.h"

namespace plugin::netrpc::calls {
namespace {

// The list of names under `name` (absent or null: none).
base::Result<std::vector<std::string>> NameList(const json& arg, const char* name) {
  std::vector<std::string> out;
  const json& list = MemberOr(arg, name);
  // Absent, null and an empty list all give no names. Any other non-list is an error, and so is
  // one non-text entry, even after good ones: ["a", 1] fails as a whole.
  if (list.is_null()) return out;
  if (!list.is_array()) return ArgumentError(std::string("\"") + name + "\" must be a list of names");
  for (const json& n : list) {
    if (!n.is_string()) return ArgumentError(std::string("\"") + name + "\" must be a list of names");
    out.push_back(n.get<std::string>());
  }
  return out;
}

// The schemas of `names` that `all` holds, by name.
json SchemasOf(const google::protobuf::Map<std::string, gnplugin5::Schema>& all,
               const std::vector<std::string>& names) {
  // Starts as an object so that no match still answers {} and not null.
  json out = json::object();
  for (const std::string& n : names) {
    // A name the provider does not have is left out without an error, so the caller sees it only
    // as a missing key. A name given twice sets the same key again.
    if (auto it = all.find(n); it != all.end()) out[n] = SchemaRecord(it->second);
  }
  return out;
}

// Both data-source calls read the data source; the provider offers none, so
// the answer is its error, under `member` (the difference or the state)
// null.
base::Result<json> ReadData(ProviderState& p, const json& arg, const char* member) {
  ASSIGN_OR_RETURN(std::string type, InstanceType(arg));
  gnplugin5::ReadDataSource::Request req;
  gnplugin5::ReadDataSource::Response resp;
  req.set_type_name(type);
  plugin::ReadDataSource(p, req, &resp);
  // The failure travels inside a successful result: the call itself returns an error only when
  // "info" or its "type" cannot be read.
  return json{{member, nullptr}, {"error", ErrorRecordOf(resp.diagnostics())}};
}

}  // namespace

base::Result<json> Stop(ProviderState& p, const json&) {
  gnplugin5::Stop::Request req;
  gnplugin5::Stop::Response resp;
  // The qualifier is needed: inside this namespace a plain Stop would first find the function
  // being defined here. The other calls qualify their framework functions for the same reason.
  plugin::Stop(p, req, &resp);
  // An empty error text means success and becomes null, so the host can test the member without
  // comparing strings.
  return json{{"error", resp.error().empty() ? json(nullptr) : ErrorRecord(resp.error())}};
}

base::Result<json> GetSchema(ProviderState& p, const json& arg) {
  // A null argument is accepted as a request without names. MemberOr then yields null for both
  // lists, and the answer holds the provider's schema with two empty objects.
  if (!arg.is_null()) RETURN_IF_ERROR(RequireObject(arg));
  ASSIGN_OR_RETURN(std::vector<std::string> resources, NameList(arg, "resource_types"));
  ASSIGN_OR_RETURN(std::vector<std::string> data_sources, NameList(arg, "data_sources"));
  gnplugin5::GetProviderSchema::Request req;
  gnplugin5::GetProviderSchema::Response resp;
  plugin::GetSchema(p, req, &resp);
  // The framework is asked without any names and fills in its schemas; the narrowing to the
  // requested names happens here, while the record is built.
  return json{{"provider", SchemaRecord(resp.provider())},
              {"resource_types", SchemasOf(resp.resource_schemas(), resources)},
              {"data_sources", SchemasOf(resp.data_source_schemas(), data_sources)},
              {"error", ErrorRecordOf(resp.diagnostics())}};
}

base::Result<json> Validate(ProviderState& p, const json& arg) {
  gnplugin5::PrepareProviderConfig::Request req;
  gnplugin5::PrepareProviderConfig::Response resp;
  // The whole argument is the configuration here, not a member of it. ReadConfig writes the
  // encoded form straight into `req`, and that is what the framework call gets; it must therefore
  // come first.
  ASSIGN_OR_RETURN(HostValue config, ReadConfig(arg, p.ConfigType(), "configuration", req.mutable_config()));
  plugin::PrepareProviderConfig(p, req, &resp);
  return ValidationRecordOf(resp.diagnostics());
}

base::Result<json> ValidateResource(ProviderState& p, const json& arg) {
  RETURN_IF_ERROR(RequireObject(arg));
  ASSIGN_OR_RETURN(std::string type, TextArgument(arg, "type"));
  gnplugin5::ValidateResourceTypeConfig::Request req;
  gnplugin5::ValidateResourceTypeConfig::Response resp;
  req.set_type_name(type);
  // A type the provider does not offer is answered without reading the
  // configuration.
  if (const HostType* t = p.ResourceType(type)) {
    // An absent "config" arrives here as JSON null and is read like one given as null. The type
    // passed must be the one looked up for this resource, since it governs both the reading and
    // the encoding.
    ASSIGN_OR_RETURN(HostValue config, ReadConfig(MemberOr(arg, "config"), *t, "config", req.mutable_config()));
  }
  // Reached for unknown types too, with no configuration set: the framework's diagnostics then
  // form the answer.
  plugin::ValidateResourceTypeConfig(p, req, &resp);
  return ValidationRecordOf(resp.diagnostics());
}

base::Result<json> Configure(ProviderState& p, const json& arg) {
  gnplugin5::Configure::Request req;
  gnplugin5::Configure::Response resp;
  ASSIGN_OR_RETURN(HostValue config, ReadConfig(arg, p.ConfigType(), "configuration", req.mutable_config()));
  plugin::Configure(p, req, &resp);
  // Two ways to fail stay apart: a configuration that cannot be read ends the call with an error
  // above, while the framework's own diagnostics come back in the "error" member of a normal
  // result.
  return json{{"error", ErrorRecordOf(resp.diagnostics())}};
}

base::Result<json> Resources(ProviderState& p, const json&) {
  // An explicit array, so that a provider without resources answers [] and not null.
  json out = json::array();
  for (const auto& [name, def] : p.definition().resources) {
    // Every resource type has the pass-through importer.
    out.push_back({{"name", name}, {"importable", true}, {"schema_available", true}});
  }
  return out;
}

base::Result<json> DataSources(ProviderState& p, const json&) {
  json out = json::array();
  for (const auto& [name, def] : p.definition().data_sources) {
    // Since `out` is an array, the braces append one object with two members. On a JSON object,
    // push_back can take a two-element list as a key and its value instead.
    out.push_back({{"name", name}, {"schema_available", true}});
  }
  return out;
}

base::Result<json> ValidateDataSource(ProviderState& p, const json& arg) {
  RETURN_IF_ERROR(RequireObject(arg));
  ASSIGN_OR_RETURN(std::string type, TextArgument(arg, "type"));
  gnplugin5::ValidateDataSourceConfig::Request req;
  gnplugin5::ValidateDataSourceConfig::Response resp;
  req.set_type_name(type);
  // Only "type" is passed on; a "config" member in the argument is neither read nor checked.
  plugin::ValidateDataSourceConfig(p, req, &resp);
  return ValidationRecordOf(resp.diagnostics());
}

// Differs from ReadDataApply only in the name of the null member, "diff" here and "state" there; a
// change to ReadData affects both calls.
base::Result<json> ReadDataDiff(ProviderState& p, const json& arg) { return ReadData(p, arg, "diff"); }

base::Result<json> ReadDataApply(ProviderState& p, const json& arg) { return ReadData(p, arg, "state"); }

}  // namespace plugin::netrpc::calls
