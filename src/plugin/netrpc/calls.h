// The calls of the protocol-4 provider object, one function each, and the
// helpers they share for reading argument records; internal to the
// protocol-4 server (provider_object.h registers them).
//
// Every function returns the call's result record, or an error when its
// argument cannot be read ("invalid argument: ...").
//
// Thread safety: pure functions over a ProviderState that is safe for
// concurrent use.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "gnplugin5.pb.h"
#include "plugin/codec/value.h"
#include "plugin/netrpc/provider_object.h"
#include "plugin/provider/framework.h"
#include "plugin/provider/resource_call.h"

namespace plugin::netrpc {

using nlohmann::json;

namespace calls {

// Schema and configuration calls.
base::Result<json> Stop(ProviderState& p, const json& arg);
base::Result<json> GetSchema(ProviderState& p, const json& arg);
base::Result<json> Validate(ProviderState& p, const json& arg);
base::Result<json> ValidateResource(ProviderState& p, const json& arg);
base::Result<json> Configure(ProviderState& p, const json& arg);
base::Result<json> Resources(ProviderState& p, const json& arg);
base::Result<json> ValidateDataSource(ProviderState& p, const json& arg);
base::Result<json> ReadDataDiff(ProviderState& p, const json& arg);
base::Result<json> ReadDataApply(ProviderState& p, const json& arg);
base::Result<json> DataSources(ProviderState& p, const json& arg);

// Resource calls.
base::Result<json> Diff(ProviderState& p, const json& arg);
// The result record of Diff once its states are read: the framework's plan
// from `prior` to the proposal made of `config` (both of *target.type).
json DiffResult(const ResourceTarget& target, const HostValue& prior, const HostValue& config);
// The reply line of the same call under `id`, its result written as text.
std::string DiffReplyLine(const json& id, const ResourceTarget& target, const HostValue& prior,
                          const HostValue& config);
base::Result<json> Apply(ProviderState& p, const json& arg);
base::Result<json> Refresh(ProviderState& p, const json& arg);
base::Result<json> ImportState(ProviderState& p, const json& arg);

// Asks the host, over the input service that `dial` reaches, for the
// required provider attributes that have neither a value nor a default.
base::Result<json> Input(ProviderState& p, const Dialer& dial, const json& arg);

}  // namespace calls

// --- Reading arguments ---

// "invalid argument: " followed by `what`.
base::Error ArgumentError(const std::string& what);
// The same for a failure about one value: its path (when it has one) and
// message behind "what: ".
base::Error ArgumentError(const std::string& what, const base::Error& cause);

// Fails unless `arg` is a JSON object.
base::Status RequireObject(const json& arg);

// The member `name` of the object `arg`, or null when absent.
const json& MemberOr(const json& arg, const char* name);

// The text member `name` (required).
base::Result<std::string> TextArgument(const json& arg, const char* name);

// The "type" of the instance information under "info".
base::Result<std::string> InstanceType(const json& arg);

// A configuration record read as `type` and encoded into `out`; `what`
// names it in errors.
base::Result<HostValue> ReadConfig(const json& config, const HostType& type, const char* what,
                                   gnplugin5::DynamicValue* out);

}  // namespace plugin::netrpc
