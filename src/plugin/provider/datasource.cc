// The data-source methods. This provider framework serves no data sources:
// both methods answer with one error for any name, without decoding the
// configuration.

#include <string>

#include "plugin/provider/dynamic.h"
#include "plugin/provider/framework.h"

namespace plugin {
namespace {

template <typename Response>
void SingleError(std::string text, Response* resp) {
  Diagnostics diags;
  AppendError(diags, base::Error(std::move(text)));
  CopyTo(diags, resp->mutable_diagnostics());
}

}  // namespace

void ValidateDataSourceConfig(ProviderState& /*p*/,
                              const gnplugin5::ValidateDataSourceConfig::Request& req,
                              gnplugin5::ValidateDataSourceConfig::Response* resp) {
  SingleError("Provider doesn't support data source: " + req.type_name(), resp);
}

void ReadDataSource(ProviderState& /*p*/, const gnplugin5::ReadDataSource::Request& req,
                    gnplugin5::ReadDataSource::Response* resp) {
  SingleError("unknown data source: " + req.type_name(), resp);
}

}  // namespace plugin
