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
// Handshakes run on the front's one handshake thread (handshake_loop.h): a
// connection costs no thread until its handshake has succeeded (at most
// `handshake_time` after Add(), after which the connection is closed), and
// pending handshakes are bounded in number and memory. A connection whose
// handshake succeeded gets two threads (through base::StartThread): one
// opens the connection to gRPC (at most `handshake_time` again) and then
// copies what the client sends to gRPC, the other copies gRPC's replies
// back. A connection ends when either side ends it; one for which the
// system refuses a thread is closed (and logged), and the front goes on.
//
// Thread safety: TlsFront is safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "base/log_limit.h"
#include "base/result.h"
#include "platform/platform.h"
#include "plugin/tls/handshake_loop.h"
#include "plugin/tls/tls_conn.h"

namespace plugin {

class TlsFront {
 public:
  static constexpr std::chrono::seconds kHandshakeTime{10};

  // Opens the connection to the gRPC server for a client whose handshake
  // succeeded (called on that connection's thread), giving up once
  // `deadline` has passed or `cancelled` holds.
  using OpenGrpcSide = std::function<base::Result<std::unique_ptr<mux::Conn>>(
      std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancelled)>;

  // Starts the handshake thread; fails when it cannot be had.
  static base::Result<std::unique_ptr<TlsFront>> Start(std::shared_ptr<const TlsServer> tls,
                                                       OpenGrpcSide open_grpc_side,
                                                       std::chrono::steady_clock::duration handshake_time = kHandshakeTime,
                                                       HandshakeLoop::Limits limits = HandshakeLoop::DefaultLimits());
  ~TlsFront();  // Stop()
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Starts the handshake of an accepted connection, then its copying.
  void Add(platform::Socket accepted);

  // Ends every connection and handshake and waits for their threads;
  // connections added later are closed at once.
  void Stop();

  // What the handshake thread has done; for tests.
  HandshakeLoop::Counts handshakes() const { return handshakes_->counts(); }

  struct Bridge;

 private:
  TlsFront(OpenGrpcSide open_grpc_side, std::chrono::steady_clock::duration handshake_time);
  // Takes a connection whose handshake succeeded (on the handshake thread).
  void Connected(std::unique_ptr<mux::Conn> client);
  void Upstream(Bridge& b);
  void ReapLocked();

  const OpenGrpcSide open_grpc_side_;
  const std::chrono::steady_clock::duration handshake_time_;
  base::LimitedLog log_;
  std::unique_ptr<HandshakeLoop> handshakes_;   // set by Start
  std::mutex mu_;
  std::list<std::shared_ptr<Bridge>> bridges_;  // guarded by mu_
  bool stopped_ = false;                        // guarded by mu_
};

}  // namespace plugin
