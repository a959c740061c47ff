#include "plugin/tls/tls_conn.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <span>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "plugin/tls/certificate.h"
#include "plugin/tls/openssl_support.h"
#include "plugin/tls/tls_internal.h"

namespace plugin {

using openssl::CryptoError;

namespace {

// What a non-blocking TLS call that did not complete waits for; `ok` is
// false when it failed for good.
struct Retry {
  bool ok;
  bool for_write;
};
Retry ClassifyRetry(SSL* ssl, int ret) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ: return {true, false};
    case SSL_ERROR_WANT_WRITE: return {true, true};
    default: return {false, false};
  }
}

// The encrypted stream, blocking, over the non-blocking one. Every call on
// the stream runs under `mu_` (one TLS object must not be used by two
// threads at once), and waiting for the socket happens outside it, so that
// a reader blocked for data never holds up a writer.
class TlsConn final : public mux::Conn {
 public:
  explicit TlsConn(std::unique_ptr<TlsStream> stream) : stream_(std::move(stream)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    const std::span<uint8_t> into(reinterpret_cast<uint8_t*>(buf), n);
    for (;;) {
      if (closed_.load()) return size_t{0};
      uint32_t wants;
      {
        std::lock_guard<std::mutex> lock(mu_);
        const StreamIo io = stream_->Read(into);
        switch (io.kind) {
          case StreamIo::kDone: return io.bytes;
          case StreamIo::kClosed: return size_t{0};
          case StreamIo::kError: return base::Error("tls read: connection failed");
          case StreamIo::kWouldBlock: break;
        }
        wants = stream_->read_wants();
      }
      stream_->WaitReady(wants);
    }
  }

  base::Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (closed_.load()) return base::Error("tls write: connection closed");
      uint32_t wants;
      {
        std::lock_guard<std::mutex> lock(mu_);
        const StreamIo io = stream_->Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        if (io.kind == StreamIo::kDone) {
          bytes.remove_prefix(io.bytes);
          continue;
        }
        if (io.kind != StreamIo::kWouldBlock) return base::Error("tls write: connection failed");
        wants = stream_->write_wants();
      }
      stream_->WaitReady(wants);
    }
    return base::Status::Ok();
  }

  // Shutting the socket down wakes a reader or writer waiting on it; the
  // TLS object and the descriptor stay until the connection is destroyed.
  void Close() override {
    closed_.store(true);
    stream_->ShutdownSocket();
  }

 private:
  std::mutex mu_;
  const std::unique_ptr<TlsStream> stream_;  // read and written under mu_
  std::atomic<bool> closed_{false};
};

// Selects the server's protocol when the client offers it; without it the
// handshake goes on with no application protocol named.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* impl = static_cast<const TlsServer::Impl*>(arg);
  const auto* ours = reinterpret_cast<const unsigned char*>(impl->alpn_wire.data());
  unsigned char* selected = nullptr;
  int found = SSL_select_next_proto(&selected, outlen, ours, static_cast<unsigned int>(impl->alpn_wire.size()), in,
                                    inlen);
  if (found != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// The identity `cert` presents in every handshake (its blocks as read
// before when they were).
base::Status UseIdentity(SSL_CTX* ctx, const ServerCertificate& cert) {
  std::shared_ptr<const openssl::ParsedKeyPair> pair = cert.parsed;
  if (!pair) {
    ASSIGN_OR_RETURN(pair, LoadKeyPair(cert));
  }
  if (!SSL_CTX_use_certificate(ctx, pair->certificate.get()) || !SSL_CTX_use_PrivateKey(ctx, pair->key.get()) ||
      !SSL_CTX_check_private_key(ctx)) {
    return CryptoError("loading the TLS identity");
  }
  return base::Status::Ok();
}

// The trust store holds `trusted` and nothing else (no system roots);
// empty, it verifies no one. The peer must present a certificate that
// verifies against it.
base::Status TrustOnly(SSL_CTX* ctx, const std::vector<openssl::X509Ptr>& trusted) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const openssl::X509Ptr& x : trusted) {
    if (!X509_STORE_add_cert(store, x.get())) return CryptoError("adding a trusted certificate");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return base::Status::Ok();
}

// The certificates of the PEM blocks of `pem`, up to the first that does
// not read.
std::vector<openssl::X509Ptr> ReadCertificates(std::string_view pem) {
  std::vector<openssl::X509Ptr> out;
  openssl::Bio pool = openssl::ReadOnlyBio(pem);
  while (pool) {
    openssl::X509Ptr x(PEM_read_bio_X509(pool.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    out.push_back(std::move(x));
  }
  ERR_clear_error();  // the end of the pool reads as an error
  return out;
}

// What both sides of the plug-in's TLS share: no resumption (every
// connection proves itself with its certificate), no renegotiation, partial
// writes for the non-blocking socket.
void SetCommonOptions(SSL_CTX* ctx) {
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// Runs the server side of the handshake of `ctx` on `socket` until it ends,
// `deadline` passes or `cancelled` holds.
base::Result<std::unique_ptr<mux::Conn>> RunHandshake(SSL_CTX* ctx, platform::Socket socket,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const std::atomic<bool>& cancelled) {
  constexpr int kSliceMs = 50;
  RETURN_IF_ERROR(socket.PrepareForEventLoop());
  Ssl ssl(SSL_new(ctx));
  if (!ssl || !SSL_set_fd(ssl.get(), static_cast<int>(socket.get()))) return CryptoError("tls handshake");
  SSL_set_accept_state(ssl.get());
  for (;;) {
    int ret = SSL_do_handshake(ssl.get());
    if (ret == 1) break;
    Retry retry = ClassifyRetry(ssl.get(), ret);
    if (!retry.ok) return CryptoError("tls handshake");
    // A peer that trickles bytes still runs into the deadline.
    for (bool ready = false; !ready;) {
      ready = socket.WaitReady(retry.for_write, kSliceMs);
      if (cancelled.load()) return base::Error("tls handshake: the server is stopping");
      if (std::chrono::steady_clock::now() >= deadline) return base::Error("tls handshake: timed out");
    }
  }
  return NewTlsConn(NewTlsStream(std::move(socket), std::move(ssl)));
}

// The protocol name as ALPN writes it: length byte, name ("" for none).
std::string AlpnWire(const std::string& alpn) {
  if (alpn.empty() || alpn.size() >= 256) return {};
  return std::string(1, static_cast<char>(alpn.size())) + alpn;
}

}  // namespace

std::unique_ptr<mux::Conn> NewTlsConn(std::unique_ptr<TlsStream> stream) {
  return std::make_unique<TlsConn>(std::move(stream));
}

base::Result<std::shared_ptr<const TlsServer>> TlsServer::Create(const TlsSettings& settings, const std::string& alpn) {
  if (!openssl::StartLibrary()) return CryptoError("starting the TLS library");
  auto impl = std::make_shared<Impl>();
  impl->ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = impl->ctx.get();
  if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) return CryptoError("making the TLS context");
  RETURN_IF_ERROR(UseIdentity(ctx, settings.server));
  if (settings.clients.parsed) {
    RETURN_IF_ERROR(TrustOnly(ctx, settings.clients.parsed->certificates));
  } else {
    RETURN_IF_ERROR(TrustOnly(ctx, ReadCertificates(settings.clients.pem)));
  }
  SetCommonOptions(ctx);
  impl->alpn_wire = AlpnWire(alpn);
  if (!impl->alpn_wire.empty()) SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, impl.get());
  return std::shared_ptr<const TlsServer>(std::make_shared<TlsServer>(std::move(impl)));
}

base::Result<std::unique_ptr<mux::Conn>> TlsServer::Handshake(platform::Socket socket) const {
  static const std::atomic<bool> never{false};
  return Handshake(std::move(socket), std::chrono::steady_clock::time_point::max(), never);
}

base::Result<std::unique_ptr<mux::Conn>> TlsServer::Handshake(platform::Socket socket,
                                                              std::chrono::steady_clock::time_point deadline,
                                                              const std::atomic<bool>& cancelled) const {
  return RunHandshake(impl_->ctx.get(), std::move(socket), deadline, cancelled);
}

}  // namespace plugin
