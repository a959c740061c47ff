// The test client of tests/plugin/h2 (nghttp2's client session) over a
// real connection to the server: a plain loopback socket, or TLS (a
// non-blocking OpenSSL client presenting a client certificate). One thread,
// the test's: PumpUntil() moves bytes both ways until a condition holds,
// so that a test decides when the client reads (and so acknowledges data):
// a client that is not pumped holds the server's replies against its
// flow-control window.
//
// Thread safety: one thread (the test's).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "platform/platform.h"
#include "plugin/h2/h2_test_client.h"
#include "plugin/tls/certificate.h"

namespace plugin::h2server::testing {

// The client's byte stream, non-blocking: Read and Write return a count,
// 0 at the end of the stream (Read), kWouldBlock, or -1 on an error.
class ClientStream {
 public:
  static constexpr long kWouldBlock = platform::Socket::kWouldBlock;
  explicit ClientStream(platform::Socket socket) : socket_(std::move(socket)) {}
  virtual ~ClientStream() = default;
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;
  virtual long Read(char* buf, size_t n) { return socket_.TryRead(buf, n); }
  virtual long Write(const char* data, size_t n) { return socket_.TryWrite(data, n); }
  const platform::Socket& socket() const { return socket_; }

 protected:
  platform::Socket socket_;
};

// TLS on the socket, trusting `server` and presenting `identity`, offering
// "h2".
class TlsClientStream final : public ClientStream {
 public:
  TlsClientStream(platform::Socket socket, const ServerCertificate& server, const ServerCertificate& identity)
      : ClientStream(std::move(socket)), ctx_(SSL_CTX_new(TLS_client_method())) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ReadCertificate(server.certificate_pem).get());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_use_certificate(ctx_, ReadCertificate(identity.certificate_pem).get());
    BIO* kb = BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_PrivateKey(ctx_, key);
    EVP_PKEY_free(key);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn);
    ssl_ = SSL_new(ctx_);
    // OpenSSL takes a Windows SOCKET as an int as well.
    SSL_set_fd(ssl_, static_cast<int>(socket_.get()));
    SSL_set_tlsext_host_name(ssl_, "localhost");
  }
  ~TlsClientStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // The handshake, waiting for the socket as it needs (at most 20 s).
  bool Handshake() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const int r = SSL_connect(ssl_);
      if (r == 1) return true;
      const int e = SSL_get_error(ssl_, r);
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      socket_.WaitReady(e == SSL_ERROR_WANT_WRITE, 100);
    }
  }

  long Read(char* buf, size_t n) override { return Result(SSL_read(ssl_, buf, static_cast<int>(n))); }
  long Write(const char* data, size_t n) override { return Result(SSL_write(ssl_, data, static_cast<int>(n))); }

 private:
  struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
  };
  static std::unique_ptr<X509, X509Deleter> ReadCertificate(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return std::unique_ptr<X509, X509Deleter>(x);
  }
  long Result(int r) const {
    if (r > 0) return r;
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return kWouldBlock;
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }

  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
};

class SocketClient : public h2::test::ClientSession {
 public:
  // REQUIRES: the stream's socket is in non-blocking mode.
  explicit SocketClient(std::unique_ptr<ClientStream> stream, Options options = {})
      : ClientSession(options), stream_(std::move(stream)) {
    auto poller = platform::Poller::Create();
    EXPECT_TRUE(poller.ok());
    if (poller.ok()) {
      poller_ = std::move(poller).value();
      EXPECT_TRUE(poller_->Add(stream_->socket(), platform::Poller::kReadable, 1).ok());
    }
  }
  ~SocketClient() {
    if (poller_) poller_->Remove(stream_->socket());
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // Sends what the session has queued, as far as the socket takes it now;
  // false when the connection failed.
  bool Flush() {
    for (std::span<const uint8_t> out = Output(); !out.empty(); out = Output()) {
      unsent_.append(reinterpret_cast<const char*>(out.data()), out.size());
    }
    while (!unsent_.empty()) {
      const long n = stream_->Write(unsent_.data(), unsent_.size());
      if (n == ClientStream::kWouldBlock) return true;
      if (n <= 0) return false;
      unsent_.erase(0, static_cast<size_t>(n));
    }
    return true;
  }

  // Bytes past the session, as they are.
  bool WriteRaw(std::string_view bytes) {
    unsent_.append(bytes);
    return Flush();
  }

  // Moves bytes both ways until `done()` holds, the server has closed the
  // connection, or `limit` has passed. Returns done().
  template <typename Pred>
  bool PumpUntil(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!Flush()) closed_ = true;
      ReadAvailable();
      if (!closed_ && !Flush()) closed_ = true;
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (closed_ || now >= deadline || !poller_) return false;
      const uint32_t events = platform::Poller::kReadable | (unsent_.empty() ? 0 : platform::Poller::kWritable);
      EXPECT_TRUE(poller_->Modify(stream_->socket(), events, 1).ok());
      platform::Poller::Event ready[1];
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      EXPECT_TRUE(poller_->Wait(ready, static_cast<int>(std::min<long long>(wait, 100))).ok());
    }
  }

  // Pumps until stream `id` has closed; its response.
  const Response& Await(int32_t id) {
    EXPECT_TRUE(PumpUntil([&] { return response(id).closed; })) << "stream " << id << " did not close";
    return response(id);
  }

  // Whether the server has ended the connection, as far as pumping saw.
  bool server_closed() const { return closed_; }

 private:
  void ReadAvailable() {
    char buf[16384];
    while (!closed_) {
      const long n = stream_->Read(buf, sizeof buf);
      if (n == ClientStream::kWouldBlock) return;
      if (n <= 0) {
        closed_ = true;
        return;
      }
      Input({reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)});
    }
  }

  std::unique_ptr<ClientStream> stream_;
  std::unique_ptr<platform::Poller> poller_;
  std::string unsent_;
  bool closed_ = false;
};

}  // namespace plugin::h2server::testing
