// Accepted connections as the byte streams the protocol-4 server runs over
// (mux::Conn): the plain socket, or with mutual TLS the TLS layer on it.
//
// Thread safety: a ConnectionWrapper is an immutable value, safe to share;
// the connections follow mux::Conn.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "platform/platform.h"
#include "plugin/mux/conn.h"
#include "plugin/tls/certificate.h"
#include "plugin/tls/tls_conn.h"

namespace plugin {

// How the protocol-4 server turns accepted sockets into connections: as
// they are, or with mutual TLS through the server's handshake first (on the
// handshake loop, handshake_loop.h, so that a client that stalls costs no
// thread). A value; copies share the TLS server.
class ConnectionWrapper {
 public:
  ConnectionWrapper() = default;  // plain sockets
  explicit ConnectionWrapper(std::shared_ptr<const TlsServer> tls) : tls_(std::move(tls)) {}

  // The TLS server whose handshake each accepted socket goes through; null
  // for plain sockets.
  const std::shared_ptr<const TlsServer>& tls() const { return tls_; }

 private:
  std::shared_ptr<const TlsServer> tls_;
};

// The socket itself, read and written as it is.
std::unique_ptr<mux::Conn> NewSocketConn(platform::Socket socket);

// Plain sockets without `tls`; TLS with its settings otherwise (the server
// presents its certificate, the client must present one that verifies
// against the pool, TLS 1.2 at least). Fails only when the TLS identity
// cannot be loaded.
base::Result<ConnectionWrapper> NewConnectionWrapper(const std::optional<TlsSettings>& tls);

}  // namespace plugin
