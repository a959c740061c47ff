// The provider object of protocol 4, served under the name "Plugin" on the
// stream of a dispensed "provider": every call reads its argument record,
// builds the matching request of the provider framework, calls the framework
// with the provider's own ProviderState and maps the response back into a
// result record (records.h; docs/protocol-4.md).
//
// A call fails (an error text in the reply) only when its argument cannot be
// read; what the provider operation reports travels inside the result
// record, as an error record or, for the validation calls, as lists of
// warnings and errors.
//
// Thread safety: the registered handlers may run concurrently; each call
// keeps its own values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "plugin/mux/stream.h"
#include "plugin/provider/framework.h"
#include "plugin/rpc/rpc_client.h"
#include "plugin/rpc/rpc_server.h"

namespace plugin::netrpc {

// Opens a stream toward the host under a number the host handed out and
// starts a call client on it (the host's input service for "Plugin.Input").
// It fails when the stream cannot be opened or the client cannot get its
// thread.
using Dialer = std::function<base::Result<std::unique_ptr<mux::RpcClient>>(uint32_t id)>;

// Registers every "Plugin.*" call on `server`, bound to `provider`; the
// handlers keep `provider` and `dial` alive.
void RegisterProviderObject(mux::RpcServer& server, const std::shared_ptr<ProviderState>& provider, Dialer dial);

}  // namespace plugin::netrpc
