// The connection layer of protocol 4: plain sockets and the mutual-TLS
// layer, driven by an OpenSSL client over loopback; and the plug-in's own TLS
// client against its own server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "plugin/tls/connection.h"
#include "plugin/tls/tls_conn.h"
#include "tls_client.h"

namespace plugin {
namespace {

using testing::ConnectTo;
using testing::NewIdentity;
using testing::OpenSslClient;

// Collects bytes over as many reads as it takes, since one Read may return fewer than asked: for n
// = 5, reads of 2 and 3 bytes fill the string. An error or a read of 0 ends the loop early, and
// the result is cut to what arrived, so a short stream shows up as a mismatch in the caller's
// comparison.
std::string ReadExactly(mux::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    auto got = c.Read(out.data() + done, n - done);
    if (!got.ok() || *got == 0) break;
    done += *got;
  }
  out.resize(done);
  return out;
}

// Each test gets a fresh fixture, so identities, listener and port are never shared between tests.
// `peer_` holds the client thread of the last successful handshake; it has to be joined before
// another one is stored.
class TlsConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = NewIdentity();
    client_ = NewIdentity();
    // Port 0 lets the system pick a free port; ConnectTo reads the chosen one back from the
    // listener's address.
    auto l = platform::Listener::ListenLoopback(0);
    ASSERT_TRUE(l.ok());
    listener_ = std::move(l).value();
  }

  std::shared_ptr<const TlsServer> Server(const std::string& pool_text) {
    auto s = TlsServer::Create({server_, ParseClientCertificates(pool_text)});
    EXPECT_TRUE(s.ok()) << s.error().message();
    return *s;
  }

  // Runs `client` against one accepted connection and returns the server's
  // handshake result.
  base::Result<std::unique_ptr<mux::Conn>> Accept(const TlsServer& tls, std::function<void(platform::Socket& sock)> client) {
    // Handshake blocks until the client answers, so the client needs its own thread. `client` is
    // copied into it because the thread can outlive this call; whatever the callable captured by
    // reference must live until the join.
    std::thread peer([this, client] {
      platform::Socket sock = ConnectTo(*listener_);
      client(sock);
    });
    auto sock = listener_->Accept();
    EXPECT_TRUE(sock.ok());
    auto conn = tls.Handshake(std::move(*sock));
    // After a refusal nothing is left to exchange, so the thread is joined here and `peer_` stays
    // empty. After a success the client may still be reading or writing, and joining now could
    // wait for data the test has yet to send.
    if (!conn.ok()) peer.join();  // the refused client sees the connection end
    if (conn.ok()) peer_ = std::move(peer);
    return conn;
  }

  void TearDown() override {
    if (peer_.joinable()) peer_.join();
  }

  ServerCertificate server_, client_;
  std::unique_ptr<platform::Listener> listener_;
  std::thread peer_;
};

TEST_F(TlsConnTest, TrustedClientExchangesDataBothWaysAtOnce) {
  auto tls = Server(client_.certificate_pem);
  const std::string up(256 * 1024, 'u'), down(256 * 1024, 'd');
  std::string client_got;
  auto conn = Accept(*tls, [&](platform::Socket& sock) {
    OpenSslClient c(sock, server_, &client_);
    if (!c.Connect() || !c.WriteAll(up)) return;
    client_got = c.ReadExactly(down.size());
  });
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  std::string server_got;
  // The client writes all of its 256 KiB before it reads. The server therefore has to read while
  // it writes; with both sides only writing, full socket buffers could block them for good.
  std::thread reader([&] { server_got = ReadExactly(**conn, up.size()); });
  EXPECT_TRUE((*conn)->Write(down).ok());
  reader.join();
  // The client's thread fills `client_got`, so it may be compared only after this join. TearDown
  // then finds nothing to join.
  peer_.join();
  EXPECT_EQ(server_got, up);
  EXPECT_EQ(client_got, down);
}

TEST_F(TlsConnTest, Tls12ClientIsAccepted) {
  auto tls = Server(client_.certificate_pem);
  auto conn = Accept(*tls, [&](platform::Socket& sock) {
    OpenSslClient c(sock, server_, &client_, /*tls12_only=*/true);
    if (c.Connect()) c.WriteAll("hello");
  });
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(ReadExactly(**conn, 5), "hello");
}

TEST_F(TlsConnTest, RefusesClientsThatDoNotProveThemselves) {
  ServerCertificate stranger = NewIdentity();
  struct Case {
    const char* name;
    std::string pool;
    const ServerCertificate* id;
  } cases[] = {
      {"untrusted certificate", client_.certificate_pem, &stranger},
      {"no certificate", client_.certificate_pem, nullptr},
      {"empty pool", "not a certificate", &client_},
  };
  for (const auto& c : cases) {
    auto tls = Server(c.pool);
    auto conn = Accept(*tls, [&](platform::Socket& sock) {
      OpenSslClient client(sock, server_, c.id);
      if (client.Connect()) client.ReadExactly(1);  // the refusal arrives after the client's flight
    });
    // Only the server's result counts: in TLS 1.3 the client's Connect can succeed before the
    // server has judged its certificate.
    EXPECT_FALSE(conn.ok()) << c.name;
  }
}

// The server's identity and the pool as the serve routine passes them (read
// back before, the context uses what was read) and as PEM text only (the
// context reads it): the same clients are served and refused either way.
TEST_F(TlsConnTest, ReadBeforeOrNotTheSameClientsAreServed) {
  auto loaded = LoadKeyPair(server_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const ServerCertificate stranger = NewIdentity();
  for (bool identity_read : {true, false}) {
    for (bool pool_read : {true, false}) {
      // With both flags this makes eight handshakes, four per client. The cast gives both list
      // elements the same pointer type, which the braced list needs.
      for (const ServerCertificate* id : {static_cast<const ServerCertificate*>(&client_), &stranger}) {
        SCOPED_TRACE(std::string(identity_read ? "identity read before" : "identity as text") + ", " +
                     (pool_read ? "pool read before" : "pool as text") + ", " +
                     (id == &client_ ? "trusted client" : "untrusted client"));
        ServerCertificate identity = server_;
        identity.parsed = identity_read ? *loaded : nullptr;
        ClientCertificatePool pool = ParseClientCertificates(client_.certificate_pem);
        ASSERT_EQ(pool.count, 1u);
        // Drops only the parsed form; the rest of the pool stays as ParseClientCertificates
        // returned it.
        if (!pool_read) pool.parsed.reset();
        auto tls = TlsServer::Create({identity, pool});
        ASSERT_TRUE(tls.ok()) << tls.error().message();
        auto conn = Accept(**tls, [&](platform::Socket& sock) {
          OpenSslClient client(sock, server_, id);
          if (client.Connect()) {
            client.WriteAll("hello");
            client.ReadExactly(1);  // a refusal arrives after the client's flight
          }
        });
        EXPECT_EQ(conn.ok(), id == &client_);
        if (conn.ok()) {
          EXPECT_EQ(ReadExactly(**conn, 5), "hello");
          // This byte releases the client from its ReadExactly(1). The connection is still open at
          // the join below, which would otherwise wait for it.
          EXPECT_TRUE((*conn)->Write("x").ok());
        }
        // Called by hand because assigning to a `peer_` that is still joinable would terminate the
        // program on the next accepted client, and because the thread refers to this pass's
        // variables.
        TearDown();
      }
    }
  }
}

TEST_F(TlsConnTest, RefusesPlainBytes) {
  auto tls = Server(client_.certificate_pem);
  auto conn = Accept(*tls, [](platform::Socket& sock) {
    sock.WriteAll("GET / HTTP/1.1\r\n\r\n");
    char buf[64];
    // Reading until the end keeps the client's side open, so the handshake fails on the bytes sent
    // and not on a disconnect.
    while (sock.ReadSome(buf, sizeof buf) > 0) {
    }
  });
  EXPECT_FALSE(conn.ok());
}

TEST_F(TlsConnTest, AStalledHandshakeEndsAtTheDeadlineOrWhenCancelled) {
  auto tls = Server(client_.certificate_pem);
  for (bool by_deadline : {true, false}) {
    // A client that connects and then sends nothing.
    std::thread peer([this] {
      platform::Socket sock = ConnectTo(*listener_);
      char buf[64];
      while (sock.ReadSome(buf, sizeof buf) > 0) {
      }
    });
    auto sock = listener_->Accept();
    ASSERT_TRUE(sock.ok());
    std::atomic<bool> cancelled{false};
    std::thread canceller;
    if (!by_deadline) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancelled = true;
      });
    }
    // Each pass leaves one cause able to end the handshake: a 50 ms deadline with the flag never
    // set, or the flag set after about 50 ms with the deadline a minute away. The error message
    // tells them apart.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(by_deadline ? 50 : 60000);
    auto conn = tls->Handshake(std::move(*sock), deadline, cancelled);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(),
              by_deadline ? "tls handshake: timed out" : "tls handshake: the server is stopping");
    if (canceller.joinable()) canceller.join();
    peer.join();  // the socket was closed with the failed handshake
  }
}

TEST_F(TlsConnTest, CloseWakesABlockedReadAndLaterCallsFail) {
  auto tls = Server(client_.certificate_pem);
  std::atomic<bool> done{false};
  auto conn = Accept(*tls, [&](platform::Socket& sock) {
    OpenSslClient c(sock, server_, &client_);
    c.Connect();
    c.ReadExactly(1);  // until the server closes
    done = true;
  });
  ASSERT_TRUE(conn.ok());
  std::thread reader([&] {
    char b;
    auto r = (*conn)->Read(&b, 1);
    EXPECT_TRUE(!r.ok() || *r == 0);
  });
  // Gives the reader time to block inside Read before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*conn)->Close();
  reader.join();
  EXPECT_FALSE((*conn)->Write("x").ok());
  // Returns only once the client's own read has ended, which shows that the close reached the
  // other side.
  peer_.join();
  EXPECT_TRUE(done.load());
}

TEST(SocketConnTest, PlainBytesBothWaysAndClose) {
  auto l = platform::Listener::ListenLoopback(0);
  ASSERT_TRUE(l.ok());
  platform::Socket peer = ConnectTo(**l);
  auto sock = (*l)->Accept();
  ASSERT_TRUE(sock.ok());
  auto conn = NewSocketConn(std::move(*sock));
  ASSERT_TRUE(peer.WriteAll("ping"));
  EXPECT_EQ(ReadExactly(*conn, 4), "ping");
  EXPECT_TRUE(conn->Write("pong").ok());
  char buf[4];
  ASSERT_EQ(peer.ReadSome(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  std::thread reader([&] {
    char b;
    auto r = conn->Read(&b, 1);
    EXPECT_TRUE(!r.ok() || *r == 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  conn->Close();
  reader.join();
  // Exactly 0 is expected, an orderly end and not an error.
  EXPECT_EQ(peer.ReadSome(buf, 1), 0);  // the peer sees the end
}

TEST(ConnectionWrapperTest, PlainOrTlsByTheSettings) {
  auto plain = NewConnectionWrapper(std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->tls(), nullptr);
  auto id = NewIdentity();
  // An empty client pool is still accepted as a TLS setting.
  auto tls = NewConnectionWrapper(TlsSettings{id, {}});
  ASSERT_TRUE(tls.ok());
  EXPECT_NE(tls->tls(), nullptr);
  ServerCertificate broken = id;
  // The certificate stays valid and only the key is unreadable, so the failure has to come when
  // the wrapper is made, before any connection exists.
  broken.private_key_pem = "garbage";
  EXPECT_FALSE(NewConnectionWrapper(TlsSettings{broken, {}}).ok());
}

}  // namespace
}  // namespace plugin
