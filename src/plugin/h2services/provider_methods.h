// The "gnplugin5.Provider" service as handlers of HTTP/2 connections
// (plugin/h2): each method parses its request message, runs the provider
// framework's function (plugin/provider/framework.h) with the one
// ProviderState, and answers with the serialised response. The framework
// reports every failure in the response's diagnostics, so every method
// answers with status OK. A request that is not a valid encoding of its
// message does not reach the framework; it ends as hosts have always seen
// it end: UNIMPLEMENTED without a message, or for ReadResource and
// ApplyResourceChange INTERNAL with protobuf's text.
//
// Where the methods run. The ones that only compute (schemas, validation,
// configuration, planning, upgrade, data sources, Stop) are answered on
// the connection's thread inside the handler. ReadResource,
// ApplyResourceChange and ImportResourceState may wait on the monitoring
// service; they run through `blocking` (blocking_calls.h), with the call's
// cancellation installed (base/cancel.h): the client's reset of the stream,
// the connection's end and the call's "grpc-timeout" reach every request
// they make to the service. When `blocking` refuses the work, the call ends
// with RESOURCE_EXHAUSTED and nothing of it has run.
//
// The protocol-5 server (plugin/h2server) serves them.
//
// Thread safety: the handlers are safe for concurrent calls on any number
// of connections. Lifetimes: `blocking` must outlive every connection
// serving `methods` and the work it was given; `state` is shared.
#pragma once

#include <memory>
#include <string_view>

#include "plugin/h2/call.h"
#include "plugin/h2/blocking_calls.h"
#include "plugin/provider/framework.h"

namespace plugin::h2services {

// The status a call refused by `blocking` ends with (RESOURCE_EXHAUSTED).
inline constexpr std::string_view kTooManyBlockingCalls = "too many calls are waiting on the monitoring service";

// Adds the twelve methods, "/gnplugin5.Provider/GetSchema" and the others.
// REQUIRES: none of them is in `methods` yet.
void AddProviderMethods(h2::Methods& methods, const std::shared_ptr<ProviderState>& state, h2::BlockingCalls& blocking);

}  // namespace plugin::h2services
