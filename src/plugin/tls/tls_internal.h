// Internal to the TLS layer: what the handshakes (pending_handshakes.h,
// handshake_loop.h) share with the TLS connection code (tls_conn.cc,
// tls_stream.cc): the server's context, and the connections made from a
// socket whose handshake is done.
//
// Thread safety: as tls_conn.h.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "platform/platform.h"
#include "plugin/mux/conn.h"
#include "plugin/tls/openssl_support.h"
#include "plugin/tls/tls_conn.h"
#include "plugin/tls/tls_stream.h"

namespace plugin {

using SslCtx = std::unique_ptr<SSL_CTX, openssl::Deleter<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, openssl::Deleter<SSL_free>>;

struct TlsServer::Impl {
  SslCtx ctx;
  std::string alpn_wire;  // the protocol name as ALPN writes it: length byte, name
};

// The encrypted stream over `socket` (in non-blocking mode) once `ssl`,
// which reads and writes the socket, has finished its handshake, for a
// readiness loop (tls_stream.h).
std::unique_ptr<TlsStream> NewTlsStream(platform::Socket socket, Ssl ssl);

// The same stream as a blocking connection (tls_conn.h).
std::unique_ptr<mux::Conn> NewTlsConn(std::unique_ptr<TlsStream> stream);

}  // namespace plugin
