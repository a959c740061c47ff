// The TLS layer on accepted connections for mutual TLS (both protocols):
// the server side of the handshake and the encrypted byte stream after it.
// Under protocol 5 the stream carries HTTP/2 for the gRPC server
// (tls_front.h). The client side is for the plug-in's own connections to a
// TLS server it runs itself (the gRPC server behind the front, where gRPC
// has to listen on a port of its own).
//
// Thread safety: TlsServer and TlsClient are immutable after Create() and
// safe for concurrent Handshake() calls; a connection follows mux::Conn (one
// reader and one writer at a time, Close from anywhere).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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

class TlsClient {
 public:
  // Presents `identity`, trusts the certificates of `trusted_pem` and no
  // others (the server must present one of them), and offers `alpn` when it
  // is not empty. TLS 1.3 only.
  static base::Result<std::shared_ptr<const TlsClient>> Create(const ServerCertificate& identity,
                                                               std::string_view trusted_pem,
                                                               const std::string& alpn = {});

  // Runs the client side of the handshake on the connected `socket`, as
  // TlsServer::Handshake does the server's.
  base::Result<std::unique_ptr<mux::Conn>> Handshake(platform::Socket socket,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const std::atomic<bool>& cancelled) const;

  struct Impl;
  explicit TlsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace plugin
