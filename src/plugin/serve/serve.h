// The serve routine: everything the plug-in does around the host protocol.
// It obtains the provider, checks that the host started it, agrees on a
// protocol version, opens the listener (with mutual TLS when asked),
// announces itself with the handshake line on standard output and serves
// until the host stops it.
//
// Thread safety: ServePlugin is called once per process, from the main
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "plugin/definition/definition.h"
#include "plugin/negotiation/negotiation.h"

namespace plugin {

struct ServeOptions {
  // Makes the provider; called once at start (and under protocol 4 once
  // more per dispense).
  std::function<statuscake::ProviderDefinition()> provider_factory;
  // Adds the methods of the "gnplugin5.Provider" service to the protocol-5
  // server's table. Left empty by the entry; ServePlugin binds them to the
  // one provider instance.
  GrpcPlugin::AddMethods grpc_provider_methods;
  // Optional: called once when serving has ended (Shutdown, Control.Quit),
  // on the main thread, before the calls still in progress are abandoned;
  // the place to abort outside work they wait for (requests to the
  // service), so that they can end. Must not block.
  std::function<void()> on_stop;
};

// How long the end of serving waits for calls still in progress.
inline constexpr std::chrono::milliseconds kStopGrace{250};

// Runs the serve sequence and returns when serving has ended, or early when
// the listener cannot be opened. A wrong cookie, unusable pipes or a server
// certificate that cannot be made end the process from inside (exit status
// 1, 1 and 2). When serving has ended, calls still in progress after
// kStopGrace are abandoned: the process ends from inside with exit status 0,
// its log ending in whole lines. A write to a standard stream or socket
// whose reader has gone fails as an error from the start (it never ends the
// process). REQUIRES: options.provider_factory is set.
void ServePlugin(ServeOptions options);

}  // namespace plugin
