// The seam between the serve routine and the provider framework: the
// "gnplugin5.Provider" gRPC service bound to the one provider instance of
// the process. Every method answers with diagnostics, never with a gRPC
// error status.
//
// Thread safety: the returned service is safe for concurrent calls.
#pragma once

#include <memory>

#include "plugin/definition/definition.h"

namespace grpc {
class Service;
}

namespace plugin {

// Does not fail. `provider` is shared by every call for the life of the
// service.
std::unique_ptr<grpc::Service> NewProviderService(std::shared_ptr<const statuscake::ProviderDefinition> provider);

}  // namespace plugin
