// The "plugin.GRPCController" service: Shutdown stops the plug-in. The stop
// is requested before any reply is sent, and the call is never answered:
// it stays open until the stopping server cancels it, so the caller sees
// its connection close instead of a reply.
//
// Thread safety: safe for concurrent calls; `request_stop` must be safe to
// call from any thread, more than once.
#pragma once

#include <functional>
#include <memory>

namespace grpc {
class Service;
}

namespace plugin {

std::unique_ptr<grpc::Service> NewControllerService(std::function<void()> request_stop);

}  // namespace plugin
