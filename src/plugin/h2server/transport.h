// The byte stream under one HTTP/2 connection of the event loop (server.h):
// the accepted socket itself, or the TLS stream on it. Reads and writes
// never wait; one that cannot go on now says so, together with the socket
// events (platform::Poller) it waits for. The loop holds every connection
// through this interface, so that plain and TLS connections share one code
// path.
//
// Thread safety: one thread at a time (the loop's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"
#include "plugin/tls/tls_stream.h"

namespace plugin::h2server {

// What a Read or Write did.
struct TransportIo {
  enum Kind { kDone, kWouldBlock, kClosed, kError };
  Kind kind = kDone;
  size_t bytes = 0;   // with kDone: bytes read or written (> 0)
  std::string error;  // with kError: what failed
};

class Transport {
 public:
  virtual ~Transport() = default;  // closes the socket

  // Bytes from the peer into `buf`: kClosed once the peer has ended its
  // side, kWouldBlock when nothing is there now. REQUIRES: `buf` not empty.
  virtual TransportIo Read(std::span<uint8_t> buf) = 0;
  // Sends a prefix of `bytes`. After kWouldBlock the next Write passes the
  // same bytes first (possibly followed by more). REQUIRES: not empty.
  virtual TransportIo Write(std::span<const uint8_t> bytes) = 0;

  // The Poller events that the last Read, and the last Write, that said
  // kWouldBlock wait for.
  virtual uint32_t read_wants() const = 0;
  virtual uint32_t write_wants() const = 0;
  // Whether a Read may succeed without the socket becoming readable (bytes
  // the transport holds already).
  virtual bool has_buffered_input() const = 0;

  // The socket, to register on the poller.
  virtual const platform::Socket& socket() const = 0;

  // The end of the connection from this side, as far as it goes without
  // waiting (TLS: close_notify if the socket takes it).
  virtual void Shutdown() = 0;
};

// The accepted socket as it is. REQUIRES: the socket is in non-blocking
// mode (platform::Socket::PrepareForEventLoop).
std::unique_ptr<Transport> NewSocketTransport(platform::Socket socket);

// The TLS stream of a connection whose handshake is done.
std::unique_ptr<Transport> NewTlsTransport(std::unique_ptr<TlsStream> stream);

}  // namespace plugin::h2server
