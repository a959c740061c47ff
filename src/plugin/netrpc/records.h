// The records of the protocol-4 provider object, as JSON (docs/protocol-4.md
// describes them for host authors), and their mapping onto the values and
// messages of the provider framework.
//
//   state       {"id":"1001","attributes":{FLAT},"meta":{...}}; null for no
//               object. FLAT is the flat form (flat.h) of every attribute,
//               "id" included; a given "id" member overrides attributes.id.
//               "meta" (written by imports only) is the private data.
//   difference  {"destroy":false,"attributes":{KEY:{"old":"..","new":"..",
//               "computed":false,"removed":false,"requires_new":false}}}: one
//               entry per flat key whose text differs between the prior and
//               the planned state; "computed" for a key planned unknown,
//               "removed" for a key the planned state no longer has.
//   error       {"message":"text"}, with "path":[steps] for a validation
//               finding about one value (attribute names and map keys as
//               strings, positions as numbers).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "gnplugin5.pb.h"
#include "plugin/codec/diagnostics.h"
#include "plugin/codec/value.h"
#include "plugin/netrpc/flat.h"

namespace plugin::netrpc {

// --- States ---

// Reads a state record as a value of `type` (an object type); JSON null is
// the null object.
base::Result<HostValue> StateFromRecord(const nlohmann::json& record, const HostType& type);

// The state record of `state`; null for a null state.
base::Result<nlohmann::json> StateToRecord(const HostValue& state);

// --- Differences ---

// The difference from `prior` to `planned` (both of one object type; null
// `planned` is a destroy). Keys whose top-level attribute is named in
// `requires_new` are marked so.
base::Result<nlohmann::json> DiffRecord(const HostValue& prior, const HostValue& planned,
                                        const std::vector<std::string>& requires_new);

// The JSON text of DiffRecord's record (as jsonrpc.h writes it), appended
// to `out`.
base::Status AppendDiffRecordText(const HostValue& prior, const HostValue& planned,
                                  const std::vector<std::string>& requires_new, std::string& out);

// The planned state that `diff` makes of `prior`: the prior flat form with
// each entry of the difference applied (a computed key becomes unknown, a
// removed one goes), read back as `type`. A destroy gives the null object;
// JSON null is the empty difference.
base::Result<HostValue> PlannedFromDiff(const HostValue& prior, const nlohmann::json& diff,
                                        const HostType& type);

// --- Schemas ---

// {"version":N,"block":{"version":N,"attributes":[{"name","type","description",
// "required","optional","computed","sensitive"}],"block_types":[...]}} with
// "type" as the type JSON itself (not its text).
nlohmann::json SchemaRecord(const gnplugin5::Schema& schema);

// --- Diagnostics ---

// The text of one diagnostic: its summary, and ": detail" when it has one.
std::string DiagnosticText(const gnplugin5::Diagnostic& d);

using DiagnosticList = google::protobuf::RepeatedPtrField<gnplugin5::Diagnostic>;

// The error record of a call's diagnostics: null without errors; else the
// texts of all errors, one per line. Warnings are left out.
nlohmann::json ErrorRecordOf(const DiagnosticList& diags);
nlohmann::json ErrorRecordOf(const Diagnostics& diags);

// {"warnings":[texts],"errors":[error records]} of a validation call.
nlohmann::json ValidationRecordOf(const DiagnosticList& diags);

// An error record of one text.
nlohmann::json ErrorRecord(const std::string& text);

}  // namespace plugin::netrpc
