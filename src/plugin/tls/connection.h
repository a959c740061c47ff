// Accepted connections as the byte streams the protocol-4 server runs over
// (mux::Conn): the plain socket, or with mutual TLS the TLS layer on it.
//
// Thread safety: a ConnectionWrapper is safe to call from any thread; the
// connections it returns follow mux::Conn.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "platform/platform.h"
#include "plugin/mux/conn.h"
#include "plugin/tls/certificate.h"

namespace plugin {

// Turns an accepted socket into a connection. With TLS it runs the server's
// handshake first and blocks until it is done, `deadline` has passed or
// `cancelled` holds (looked at every few tens of milliseconds), so it belongs
// on the connection's own task: a client that stalls then holds up only that
// one, and not for long.
using ConnectionWrapper = std::function<base::Result<std::unique_ptr<mux::Conn>>(
    platform::Socket socket, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancelled)>;

// The socket itself, read and written as it is.
std::unique_ptr<mux::Conn> NewSocketConn(platform::Socket socket);

// Plain sockets without `tls`; TLS with its settings otherwise (the server
// presents its certificate, the client must present one that verifies
// against the pool, TLS 1.2 at least). Fails only when the TLS identity
// cannot be loaded.
base::Result<ConnectionWrapper> NewConnectionWrapper(const std::optional<TlsSettings>& tls);

}  // namespace plugin
