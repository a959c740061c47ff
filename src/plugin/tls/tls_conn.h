// The TLS layer on accepted connections for mutual TLS (both protocols):
// the server side of the handshake and the encrypted byte stream after it.
//
// Thread safety: TlsServer is immutable after Create() and safe for
// concurrent Handshake() calls; a connection follows mux::Conn (one reader
// and one writer at a time, Close from anywhere).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/platform.h"
#include "plugin/mux/conn.h"
#include "plugin/tls/certificate.h"

namespace plugin {

class TlsServer {
 public:
  // Loads the identity and the client pool. An empty pool refuses every
  // client. With `alpn` (e.g. "h2") the server selects that application
  // protocol when the client offers it.
  static base::Result<std::shared_ptr<const TlsServer>> Create(const TlsSettings& settings,
                                                               const std::string& alpn = {});

  // Runs the server side of the handshake on `socket`, blocking until it
  // ends; fails when the client offers no certificate, one that does not
  // verify against the pool, or no acceptable protocol version.
  base::Result<std::unique_ptr<mux::Conn>> Handshake(platform::Socket socket) const;

  // As above, and fails as well once `deadline` has passed or `cancelled`
  // (checked every few tens of milliseconds while waiting) holds.
  base::Result<std::unique_ptr<mux::Conn>> Handshake(platform::Socket socket,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const std::atomic<bool>& cancelled) const;

  struct Impl;  // tls_internal.h
  explicit TlsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // For the handshake loop (handshake_loop.h), the other user of the context.
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace plugin
