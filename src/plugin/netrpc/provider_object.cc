/*
 * Binds call names to handlers on an RPC server. The handlers hold the provider by shared pointer,
 * so it lives as long as they do. Diff is reachable twice: through a direct reader of the raw
 * line, and through a table entry for the lines that reader declines.
 */
#include "plugin/netrpc/provider_object.h"

#include <utility>

#include "plugin/netrpc/calls.h"
#include "plugin/netrpc/diff_line.h"

namespace plugin::netrpc {

void RegisterProviderObject(mux::RpcServer& server, const std::shared_ptr<ProviderState>& provider, Dialer dial) {
  using Call = base::Result<json> (*)(ProviderState&, const json&);
  // One signature lets a single loop register these; Input also needs `dial` and is registered
  // apart.
  const std::pair<const char*, Call> table[] = {
      {"Plugin.Stop", calls::Stop},
      {"Plugin.GetSchema", calls::GetSchema},
      {"Plugin.Validate", calls::Validate},
      {"Plugin.ValidateResource", calls::ValidateResource},
      {"Plugin.Configure", calls::Configure},
      {"Plugin.Diff", calls::Diff},
      {"Plugin.Apply", calls::Apply},
      {"Plugin.Refresh", calls::Refresh},
      {"Plugin.ImportState", calls::ImportState},
      {"Plugin.Resources", calls::Resources},
      {"Plugin.ValidateDataSource", calls::ValidateDataSource},
      {"Plugin.ReadDataDiff", calls::ReadDataDiff},
      {"Plugin.ReadDataApply", calls::ReadDataApply},
      {"Plugin.DataSources", calls::DataSources},
  };
  for (const auto& entry : table) {
    // Copied out and captured by value, because `table` is gone when the handler runs.
    const Call call = entry.second;
    server.Register(entry.first, [provider, call](const json& arg) { return call(*provider, arg); });
  }
  // Diff lines of the usual shape are read without the JSON tree.
  server.RegisterDirect([provider](std::string_view line, size_t max_depth) {
    return ReadDiffLine(provider, line, max_depth);
  });
  server.Register("Plugin.Input", [provider, dial = std::move(dial)](const json& arg) {
    return calls::Input(*provider, dial, arg);
  });
}

}  // namespace plugin::netrpc
