// Configure: runs the provider's configure operation over the configuration
// and makes its result the configured client.

#include <memory>
#include <utility>

#include "plugin/provider/dynamic.h"
#include "plugin/provider/framework.h"
#include "plugin/provider/view.h"

namespace plugin {

void Configure(ProviderState& p, const gnplugin5::Configure::Request& req,
               gnplugin5::Configure::Response* resp) {
  Diagnostics diags;
  auto finish = [&]() { CopyTo(diags, resp->mutable_diagnostics()); };

  base::Result<HostValue> config = DecodeDynamicValue(req.config(), p.ConfigType());
  p.SetHostVersion(req.gantrel_version());
  if (!config.ok()) {
    AppendError(diags, config.error());
    return finish();
  }
  if (AppendNullElementFindings(diags, *config)) return finish();

  const statuscake::ProviderDefinition& d = p.definition();
  if (!d.configure) {
    // A provider without a configure operation is configured with no client.
    p.SetMeta(std::make_shared<const statuscake::Meta>());
    return finish();
  }
  HostResourceView view(d.schema, p.ConfigType(), std::move(config).value(),
                        HostResourceView::Options{.env_defaults = true});
  base::Result<statuscake::Meta> meta = d.configure(view);
  if (!meta.ok()) {
    AppendOperationError(diags, meta.error());
    return finish();
  }
  p.SetMeta(std::make_shared<const statuscake::Meta>(std::move(meta).value()));
  finish();
}

}  // namespace plugin
