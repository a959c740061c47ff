#include "plugin/tls/tls_stream.h"

#include <climits>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "plugin/tls/openssl_support.h"
#include "plugin/tls/tls_internal.h"

namespace plugin {
namespace {

using platform::Poller;

StreamIo Io(StreamIo::Kind kind, size_t bytes = 0) { return {.kind = kind, .bytes = bytes, .error = {}}; }
StreamIo ErrorIo(std::string text) { return {.kind = StreamIo::kError, .bytes = 0, .error = std::move(text)}; }

// The library takes an int for a length.
int ClampedSize(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

}  // namespace

std::unique_ptr<TlsStream> NewTlsStream(platform::Socket socket, Ssl ssl) {
  // Whatever the context said: a write that waits keeps what it took (its
  // retry may come from a moved or longer buffer), and a client that ends
  // the stream without close_notify has closed it, not broken it.
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return std::make_unique<TlsStream>(std::move(socket), ssl.release());
}

TlsStream::TlsStream(platform::Socket socket, ssl_st* ssl) : socket_(std::move(socket)), ssl_(ssl) {}

// The library's state goes first; its socket BIOs do not close the socket,
// which closes after it.
TlsStream::~TlsStream() { SSL_free(ssl_); }

StreamIo TlsStream::Read(std::span<uint8_t> buf) {
  if (failed_) return ErrorIo(failure_);
  if (read_closed_) return Io(StreamIo::kClosed);
  ERR_clear_error();  // SSL_get_error reads this thread's queue
  const int got = SSL_read(ssl_, buf.data(), ClampedSize(buf.size()));
  if (got > 0) {
    read_would_block_ = false;
    return Io(StreamIo::kDone, static_cast<size_t>(got));
  }
  StreamIo io = Unfinished(got, "tls read", read_wants_);
  read_would_block_ = io.kind == StreamIo::kWouldBlock;
  if (io.kind == StreamIo::kClosed) read_closed_ = true;
  return io;
}

StreamIo TlsStream::Write(std::span<const uint8_t> bytes) {
  if (failed_) return ErrorIo(failure_);
  if (shut_down_) return Io(StreamIo::kClosed);
  ERR_clear_error();
  const int put = SSL_write(ssl_, bytes.data(), ClampedSize(bytes.size()));
  if (put > 0) return Io(StreamIo::kDone, static_cast<size_t>(put));
  return Unfinished(put, "tls write", write_wants_);
}

StreamIo TlsStream::Unfinished(int ret, const char* what, uint32_t& wants) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ: wants = Poller::kReadable; return Io(StreamIo::kWouldBlock);
    case SSL_ERROR_WANT_WRITE: wants = Poller::kWritable; return Io(StreamIo::kWouldBlock);
    case SSL_ERROR_ZERO_RETURN: return Io(StreamIo::kClosed);
    default: break;
  }
  // A reset or a broken record: the library queued what it knows (a socket
  // error leaves the queue empty).
  std::string text = openssl::CryptoError(what).message();
  if (text == what) text += ": the connection failed";
  failed_ = true;
  failure_ = text;
  return ErrorIo(std::move(text));
}

bool TlsStream::has_buffered_input() const {
  if (failed_ || read_closed_) return false;
  return SSL_pending(ssl_) > 0 || (!read_would_block_ && SSL_has_pending(ssl_) == 1);
}

void TlsStream::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // After a fatal error the library must not write an alert; a socket that
  // takes nothing now leaves the alert unsent.
  if (failed_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace plugin
