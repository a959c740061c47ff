// The "plugin.GRPCBroker" service of the gRPC server: reads the
// announcements the host sends on a StartStream stream into a
// ConnectionBroker (plugin/broker/connection_broker.h) until the host ends
// the stream or the server stops. The plug-in never sends on the stream.
//
// Thread safety: the service may serve any number of streams at once.
#pragma once

#include <memory>

#include "plugin/broker/connection_broker.h"

namespace grpc {
class Service;
}

namespace plugin {

// The "plugin.GRPCBroker" service, feeding `broker` (which outlives it). A
// stream whose announcement the broker cannot keep ends with the status
// UNAVAILABLE and the broker's error.
std::unique_ptr<grpc::Service> NewBrokerService(ConnectionBroker& broker);

}  // namespace plugin
