// The TLS front of the protocol-5 server: mutual TLS ends in the plug-in's
// own TLS layer (tls_conn.h, the same one protocol 4 uses), and the gRPC
// server gets the HTTP/2 byte stream of each connection through a
// connection to it that the front opens (a local socket pair handed to
// gRPC, or where gRPC listens itself a connection to its port). (The gRPC
// library's own TLS server accepts only P-256 for key exchange, and with it
// refuses client certificates on other curves under TLS 1.2; this layer
// accepts every certificate that verifies against the pool, over TLS 1.2
// and 1.3.)
//
// Each connection has two threads: one runs the handshake (at most
// `handshake_time`, after which the connection is closed), opens the
// connection to gRPC (at most `handshake_time` again) and then copies what
// the client sends to gRPC, the other copies gRPC's replies back. A
// connection ends when either side ends it.
//
// Thread safety: TlsFront is safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "plugin/tls/tls_conn.h"

namespace plugin {

class TlsFront {
 public:
  static constexpr std::chrono::seconds kHandshakeTime{10};

  // Opens the connection to the gRPC server for a client whose handshake
  // succeeded (called on that connection's thread), giving up once
  // `deadline` has passed or `cancelled` holds. A handshake that has not
  // ended `handshake_time` after Add() fails.
  using OpenGrpcSide = std::function<base::Result<std::unique_ptr<mux::Conn>>(
      std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancelled)>;

  TlsFront(std::shared_ptr<const TlsServer> tls, OpenGrpcSide open_grpc_side,
           std::chrono::steady_clock::duration handshake_time = kHandshakeTime);
  ~TlsFront();  // Stop()
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Starts the handshake and the copying for an accepted connection.
  void Add(platform::Socket accepted);

  // Ends every connection and handshake and waits for their threads;
  // connections added later are closed at once.
  void Stop();

  struct Bridge;

 private:
  void ReapLocked();

  const std::shared_ptr<const TlsServer> tls_;
  const OpenGrpcSide open_grpc_side_;
  const std::chrono::steady_clock::duration handshake_time_;
  std::mutex mu_;
  std::list<std::shared_ptr<Bridge>> bridges_;  // guarded by mu_
  bool stopped_ = false;                        // guarded by mu_
};

}  // namespace plugin
