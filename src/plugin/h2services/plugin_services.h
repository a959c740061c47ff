// The services beside the provider on a protocol-5 connection, as handlers
// of HTTP/2 connections (plugin/h2):
//
//   "grpc.health.v1.Health": Check and Watch. The server as a whole ("")
//     and "plugin" are SERVING from the start and never change; Check for
//     any other name ends with NOT_FOUND "unknown service", Watch for one
//     sends SERVICE_UNKNOWN. A Watch stream sends its one status and stays
//     open until the client or the connection ends it.
//   "plugin.GRPCBroker": StartStream, a stream in both directions on which
//     the host announces connections ("plugin.ConnInfo"); each goes into
//     the ConnectionBroker's table (plugin/broker/connection_broker.h),
//     which keeps it for its time within its bound. The plug-in never sends
//     on the stream; it ends with OK when the host ends its side, or sends
//     something that is no ConnInfo, and with UNAVAILABLE and the broker's
//     error when the table cannot keep an announcement (its expiry thread
//     refused by the system).
//   "plugin.GRPCController": Shutdown calls the owner's `stop` inside the
//     call, before any reply, and leaves the call unanswered: the stop ends
//     the connection, so the caller sees it close rather than a reply.
//
// A request that is no valid encoding of its message ends the call with
// UNIMPLEMENTED and no message, as hosts have always seen it end.
//
// The protocol-5 server (plugin/h2server) serves them.
//
// Thread safety: the handlers run on the connections' loop thread and are
// safe for any number of connections. Lifetimes: `broker` must outlive
// every connection serving `methods`. `stop` is called on the loop thread
// inside the connection's Receive(), so it must not call the connection
// itself (it records the stop and wakes the loop); it may be called more
// than once.
#pragma once

#include <functional>

#include "plugin/broker/connection_broker.h"
#include "plugin/h2/call.h"

namespace plugin::h2services {

// REQUIRES for each: its methods are not in `methods` yet.
void AddHealthMethods(h2::Methods& methods);
void AddBrokerMethods(h2::Methods& methods, ConnectionBroker& broker);
void AddControllerMethods(h2::Methods& methods, std::function<void()> stop);

}  // namespace plugin::h2services
