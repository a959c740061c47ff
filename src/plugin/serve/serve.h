// The serve routine: everything the plug-in does around the host protocol.
// It obtains the provider, checks that the host started it, agrees on a
// protocol version, opens the listener (with mutual TLS when asked),
// announces itself with the handshake line on standard output and serves
// until the host stops it.
//
// Thread safety: ServePlugin is called once per process, from the main
// thread.
#pragma once

#include <functional>
#include <memory>

#include "plugin/definition/definition.h"

namespace grpc {
class Service;
}

namespace plugin {

struct ServeOptions {
  // Makes the provider; called once at start (and under protocol 4 once
  // more per dispense).
  std::function<statuscake::ProviderDefinition()> provider_factory;
  // Makes the "gnplugin5.Provider" service. Left empty by the entry;
  // ServePlugin binds it to the one provider instance.
  std::function<std::unique_ptr<grpc::Service>()> grpc_provider_factory;
};

// Runs the serve sequence and returns when serving has ended, or early when
// the listener cannot be opened. A wrong cookie, unusable pipes or a server
// certificate that cannot be made end the process from inside (exit status
// 1, 1 and 2). REQUIRES: options.provider_factory is set.
void ServePlugin(ServeOptions options);

}  // namespace plugin
