// The TLS front of the protocol-5 server over loopback: a client that
// connects and never starts its handshake is dropped once the handshake
// time is up, and while it stalls the front serves other clients and stops
// when told. The plain ends of the connections the front opens to gRPC stand
// in for gRPC.
#include "plugin/tls/tls_front.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/tls/connection.h"
#include "tls_client.h"

namespace plugin {
namespace {

using testing::ConnectTo;
using testing::NewIdentity;
using testing::OpenSslClient;

// How long a test waits for something that should happen at once; it only
// bounds a failing test.
constexpr std::chrono::seconds kBound{20};

class TlsFrontTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setup_.Make()); }

  std::unique_ptr<TlsFront> NewFront(std::chrono::steady_clock::duration handshake_time) {
    auto front = TlsFront::Start(
        tls_,
        [this](std::chrono::steady_clock::time_point,
               const std::atomic<bool>&) -> base::Result<std::unique_ptr<mux::Conn>> {
          auto pair = platform::SocketPair();
          if (!pair.ok()) return pair.error();
          std::lock_guard lock(mu_);
          delivered_.push_back(std::move(pair->second));
          cv_.notify_all();
          return NewSocketConn(std::move(pair->first));
        },
        handshake_time);
    EXPECT_TRUE(front.ok()) << front.error().message();
    return std::move(front).value();
  }

  // A client that connects and sends nothing; the front gets its
  // connection.
  platform::Socket Stall(TlsFront& front) {
    platform::Socket client = ConnectTo(*listener_);
    auto accepted = listener_->Accept();
    EXPECT_TRUE(accepted.ok());
    front.Add(std::move(accepted).value());
    return client;
  }

  // Whether `client`'s connection ends (the server closed it) within
  // kBound.
  static bool Ends(platform::Socket& client) {
    if (!client.PrepareForEventLoop().ok()) return false;
    if (!client.WaitReady(false, static_cast<int>(std::chrono::milliseconds(kBound).count()))) return false;
    char b;
    return client.ReadSome(&b, 1) == 0;
  }

  size_t DeliveredCount() {
    std::lock_guard lock(mu_);
    return delivered_.size();
  }

  testing::TrustedSetup setup_;
  const ServerCertificate& server_ = setup_.server;
  const ServerCertificate& client_ = setup_.client;
  const std::shared_ptr<const TlsServer>& tls_ = setup_.tls;
  const std::unique_ptr<platform::Listener>& listener_ = setup_.listener;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::Socket> delivered_;  // guarded by mu_
};

TEST_F(TlsFrontTest, AConnectionThatNeverHandshakesIsDroppedAtTheHandshakeTime) {
  auto front = NewFront(std::chrono::milliseconds(200));
  platform::Socket stalled = Stall(*front);
  EXPECT_TRUE(Ends(stalled));
  EXPECT_EQ(DeliveredCount(), 0u);
  front->Stop();
}

// With a handshake time longer than any test, only the front serving
// connections side by side lets the second client through, and only Stop()
// ends the first.
TEST_F(TlsFrontTest, AStalledHandshakeHoldsUpNeitherAnotherClientNorTheStop) {
  auto front = NewFront(std::chrono::hours(1));
  platform::Socket stalled = Stall(*front);

  std::string client_got;
  std::thread peer([&] {
    platform::Socket sock = ConnectTo(*listener_);
    OpenSslClient c(sock, server_, &client_);
    if (c.Connect() && c.WriteAll("ping")) client_got = c.ReadExactly(4);
  });
  auto accepted = listener_->Accept();
  ASSERT_TRUE(accepted.ok());
  front->Add(std::move(accepted).value());

  platform::Socket plain;
  {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, kBound, [&] { return !delivered_.empty(); })) plain = std::move(delivered_.front());
  }
  if (!plain.valid()) {
    front->Stop();  // ends the second client's handshake too
    peer.join();
    FAIL() << "the second client's connection was not delivered";
  }
  char buf[4];
  size_t got = 0;
  while (got < sizeof buf) {
    long n = plain.ReadSome(buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(buf, got), "ping");
  EXPECT_TRUE(plain.WriteAll("pong"));
  peer.join();
  EXPECT_EQ(client_got, "pong");

  front->Stop();
  EXPECT_TRUE(Ends(stalled));
  EXPECT_EQ(DeliveredCount(), 1u);
}

}  // namespace
}  // namespace plugin
