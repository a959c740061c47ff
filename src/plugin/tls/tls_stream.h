// A TLS server connection whose handshake is done, on a socket in
// non-blocking mode, for a readiness loop (platform::Poller): reads and
// writes never wait; one that cannot go on now says so, and which of the
// socket's events the TLS layer waits for before it can (reading may need
// the socket to take bytes, writing may need bytes from it).
//
// The rules are the TLS library's: a Write that returned kWouldBlock is
// retried with the same bytes (the buffer may move, and may be longer, as
// long as it starts with them), and decrypted bytes the stream already holds
// are readable without the socket becoming readable again, which a
// level-triggered poller does not report (has_buffered_input()).
//
// Thread safety: one thread at a time (the loop's); ShutdownSocket() and
// WaitReady() may be called from another thread while the stream is in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"

struct ssl_st;  // the TLS library's connection (SSL)

namespace plugin {

// What a Read or Write did.
struct StreamIo {
  enum Kind { kDone, kWouldBlock, kClosed, kError };
  Kind kind = kDone;
  size_t bytes = 0;   // with kDone: bytes read (> 0) or written (> 0)
  std::string error;  // with kError: what failed, for the log
};

class TlsStream {
 public:
  ~TlsStream();  // closes the socket (no close_notify wait)
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Decrypted bytes into `buf`. kClosed once the client has closed
  // (close_notify, or the end of the stream without one), kWouldBlock when
  // nothing can be read now (read_wants() tells what for), kError when the
  // connection failed (reset, or bytes that are not TLS); after kClosed or
  // kError every Read says the same.
  // REQUIRES: `buf` is not empty.
  StreamIo Read(std::span<uint8_t> buf);

  // Encrypts and sends a prefix of `bytes` (kDone with its size);
  // kWouldBlock when the socket takes nothing now (write_wants() tells what
  // for): the next Write then passes the same bytes, from the same or
  // another buffer, possibly followed by more. kClosed after Shutdown(),
  // kError when the connection failed (and for every Write after that).
  // REQUIRES: `bytes` is not empty.
  StreamIo Write(std::span<const uint8_t> bytes);

  // The Poller events (platform::Poller::kReadable / kWritable) that the
  // last Read, and the last Write, that returned kWouldBlock waits for
  // (kReadable, and kWritable, before any did).
  uint32_t read_wants() const { return read_wants_; }
  uint32_t write_wants() const { return write_wants_; }

  // Whether bytes the stream holds already may make the next Read succeed
  // without the socket becoming readable: decrypted bytes a short buffer
  // left, or (when the library reads ahead) whole records taken off the
  // socket. False once a Read said kWouldBlock, until the next succeeds.
  bool has_buffered_input() const;

  // The socket, to register on a poller.
  const platform::Socket& socket() const { return socket_; }

  // Sends close_notify if the socket takes it at once; never waits. Later
  // Writes say kClosed; reading goes on until the client closes.
  void Shutdown();

  // For a blocking connection built on the stream (tls_conn.h), which
  // waits on a thread of its own instead of a poller:
  // Ends both directions of the socket itself, without TLS: a Read or
  // Write, or a WaitReady() on another thread, then ends. Safe from any
  // thread while the stream lives.
  void ShutdownSocket() { socket_.ShutdownBoth(); }
  // Blocks until the socket is ready for `wants` (read_wants() or
  // write_wants()), or has been shut down or failed. Safe from any thread
  // while the stream lives.
  void WaitReady(uint32_t wants) { socket_.WaitReady(wants == platform::Poller::kWritable); }

  // Made by NewTlsStream (tls_internal.h); takes ownership of both.
  TlsStream(platform::Socket socket, ssl_st* ssl);

 private:
  // What a Read or Write that returned `ret` (<= 0) means.
  StreamIo Unfinished(int ret, const char* what, uint32_t& wants);

  platform::Socket socket_;
  ssl_st* ssl_;  // owned; reads and writes socket_
  uint32_t read_wants_ = platform::Poller::kReadable;
  uint32_t write_wants_ = platform::Poller::kWritable;
  bool read_would_block_ = false;
  bool read_closed_ = false;   // the client closed: every Read says kClosed
  bool failed_ = false;        // a fatal error: every call says kError, no close_notify follows
  bool shut_down_ = false;     // Shutdown() was called: every Write says kClosed
  std::string failure_;        // what failed, once failed_
};

}  // namespace plugin
