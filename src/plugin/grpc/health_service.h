// The standard gRPC health-checking service "grpc.health.v1.Health": the
// server as a whole ("") and "plugin" are SERVING from the start and never
// change; Check for any other name fails with NOT_FOUND "unknown service",
// and Watch for one reports SERVICE_UNKNOWN, as the protocol asks.
//
// Thread safety: safe for concurrent calls; the statuses are fixed.
#pragma once

#include <memory>

namespace grpc {
class Service;
}

namespace plugin {

std::unique_ptr<grpc::Service> NewHealthService();

}  // namespace plugin
