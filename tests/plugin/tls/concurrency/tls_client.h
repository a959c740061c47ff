// Test helpers for the TLS layer: a blocking OpenSSL client that plays the
// host's part, fresh identities, loopback connections, and what the tests
// of the handshakes share.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "platform/platform.h"
#include "plugin/tls/certificate.h"
#include "plugin/tls/pending_handshakes.h"
#include "plugin/tls/tls_conn.h"

namespace plugin::testing {

inline platform::Socket ConnectTo(const platform::Listener& l) {
  int port = std::stoi(l.address().substr(l.address().find(':') + 1));
  auto s = platform::ConnectLoopback(port);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : platform::Socket();
}

inline ServerCertificate NewIdentity() {
  auto c = GenerateServerCertificate();
  EXPECT_TRUE(c.ok());
  return *c;
}

// What a test of the server side starts from: the server's identity, a
// client identity its pool trusts, the TLS server and a loopback listener.
struct TrustedSetup {
  ServerCertificate server = NewIdentity();
  ServerCertificate client = NewIdentity();
  std::shared_ptr<const TlsServer> tls;
  std::unique_ptr<platform::Listener> listener;

  // False (with a failure recorded) when a part could not be made.
  bool Make() {
    auto made = TlsServer::Create({server, ParseClientCertificates(client.certificate_pem)});
    EXPECT_TRUE(made.ok()) << made.error().message();
    auto l = platform::Listener::ListenLoopback(0);
    EXPECT_TRUE(l.ok());
    if (!made.ok() || !l.ok()) return false;
    tls = *made;
    listener = std::move(l).value();
    return true;
  }
};

// A poller for a test's own loop; null (with a failure recorded) when the
// system gives none.
inline std::unique_ptr<platform::Poller> NewPoller() {
  auto poller = platform::Poller::Create();
  EXPECT_TRUE(poller.ok()) << poller.error().message();
  return poller.ok() ? std::move(poller).value() : nullptr;
}

// Handshake tables that kFullTableSize idle and half-sent connections fill,
// by count and by memory: in 60 KiB a client's TLS state (about 50 KiB)
// fits, but not beside 16 entries of half a KiB.
struct FullTable {
  const char* name;
  PendingHandshakes::Limits limits;
};
inline constexpr size_t kFullTableSize = 16;
inline constexpr FullTable kFullTables[] = {
    {"count", {.max_pending = kFullTableSize, .max_memory = size_t{32} << 20}},
    {"memory", {.max_pending = 1000, .max_memory = size_t{60} * 1024}},
};

// The first flight of a TLS client (its ClientHello record), made by
// OpenSSL into memory: a client that sends it and nothing more leaves the
// server in the middle of its handshake.
inline std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants the server's reply
  std::string hello(static_cast<size_t>(BIO_ctrl_pending(out)), '\0');
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Whether the server closed `client`'s connection (within `bound`). (What
// the server sent before is read and passed over; a reset counts as an
// end.)
inline bool Ends(platform::Socket& client, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  if (!client.PrepareForEventLoop().ok()) return false;
  for (;;) {
    if (!client.WaitReady(false, static_cast<int>(bound.count()))) return false;
    char buf[4096];
    const long n = client.TryRead(buf, sizeof buf);
    if (n == 0 || n == -1) return true;
  }
}

// Whether `client`'s connection is still open: nothing to read, no end.
inline bool StillOpen(platform::Socket& client) {
  if (!client.PrepareForEventLoop().ok()) return false;
  char b;
  return client.TryRead(&b, 1) == platform::Socket::kWouldBlock;
}

// A blocking TLS client that trusts `server` and presents `id` (if any).
class OpenSslClient {
 public:
  OpenSslClient(platform::Socket& sock, const ServerCertificate& server, const ServerCertificate* id,
                bool tls12_only = false)
      : ctx_(SSL_CTX_new(TLS_client_method())) {
    BIO* b = BIO_new_mem_buf(server.certificate_pem.data(), static_cast<int>(server.certificate_pem.size()));
    X509* root = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), root);
    X509_free(root);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (tls12_only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    if (id) {
      BIO* cb = BIO_new_mem_buf(id->certificate_pem.data(), static_cast<int>(id->certificate_pem.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO_free(cb);
      BIO* kb = BIO_new_mem_buf(id->private_key_pem.data(), static_cast<int>(id->private_key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      BIO_free(kb);
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
    }
    ssl_ = SSL_new(ctx_);
    // OpenSSL takes a Windows SOCKET as an int as well.
    SSL_set_fd(ssl_, static_cast<int>(sock.get()));
    SSL_set_tlsext_host_name(ssl_, "localhost");
  }
  ~OpenSslClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool Connect() { return SSL_connect(ssl_) == 1; }
  bool WriteAll(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      int n = SSL_write(ssl_, s.data() + done, static_cast<int>(s.size() - done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Sends close_notify (without waiting for the server's).
  bool Shutdown() { return SSL_shutdown(ssl_) >= 0; }
  // Whether the next record is the server's close_notify.
  bool ReadsCloseNotify() {
    char b;
    const int got = SSL_read(ssl_, &b, 1);
    return got <= 0 && SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN;
  }
  std::string ReadExactly(size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      int got = SSL_read(ssl_, out.data() + done, static_cast<int>(n - done));
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    out.resize(done);
    return out;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
};

}  // namespace plugin::testing
