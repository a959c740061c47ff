// The handshake loop over loopback: completed handshakes are handed over,
// stalled ones end at their deadline, and when the bounds are reached the
// connections that made the least progress are closed first, so that a
// client that completes its handshake gets through a full table; pending
// connections cost no thread, and Stop ends them all.
#include "plugin/tls/handshake_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tls_client.h"

namespace plugin {
namespace {

using testing::ClientHello;
using testing::ConnectTo;
using testing::Ends;
using testing::NewIdentity;
using testing::OpenSslClient;
using testing::StillOpen;
using Clock = HandshakeLoop::Clock;

// How long a test waits for something that should happen at once; it only
// bounds a failing test.
constexpr std::chrono::seconds kBound{20};
const Clock::time_point kNever = Clock::now() + std::chrono::hours(24);

class HandshakeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setup_.Make()); }

  void TearDown() override {
    if (loop_) loop_->Stop();
  }

  void StartLoop(HandshakeLoop::Limits limits = HandshakeLoop::DefaultLimits()) {
    auto loop = HandshakeLoop::Start(
        tls_,
        [this](std::unique_ptr<mux::Conn> conn, Clock::time_point deadline) {
          std::lock_guard lock(mu_);
          ready_.push_back({std::move(conn), deadline});
          cv_.notify_all();
        },
        "[ERR] test: ", limits);
    ASSERT_TRUE(loop.ok()) << loop.error().message();
    loop_ = std::move(loop).value();
  }

  // A client that connects and, with `first_bytes`, sends them; the loop
  // gets its connection with `deadline`.
  platform::Socket Connect(Clock::time_point deadline = kNever, const std::string& first_bytes = {}) {
    platform::Socket client = ConnectTo(*listener_);
    if (!first_bytes.empty()) {
      EXPECT_TRUE(client.WriteAll(first_bytes));
    }
    auto accepted = listener_->Accept();
    EXPECT_TRUE(accepted.ok());
    loop_->Add(std::move(accepted).value(), deadline);
    return client;
  }

  // Waits until `done` holds for the loop's counts; false after kBound.
  bool AwaitCounts(const std::function<bool(const HandshakeLoop::Counts&)>& done) {
    const auto end = Clock::now() + kBound;
    while (!done(loop_->counts())) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // A trusted client on its own thread: handshakes, writes "ping", reads
  // 4 bytes back into `got`.
  std::thread Host(std::string* got) {
    platform::Socket sock = ConnectTo(*listener_);
    auto accepted = listener_->Accept();
    EXPECT_TRUE(accepted.ok());
    loop_->Add(std::move(accepted).value(), kNever);
    return std::thread([this, got, s = std::make_shared<platform::Socket>(std::move(sock))] {
      OpenSslClient c(*s, server_, &client_);
      if (c.Connect() && c.WriteAll("ping")) *got = c.ReadExactly(4);
    });
  }

  // The first connection handed over, echoing "ping" with "pong"; false
  // when none came within kBound.
  bool AnswerFirstReady() {
    std::unique_ptr<mux::Conn> conn;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kBound, [&] { return !ready_.empty(); })) return false;
      conn = std::move(ready_.front().conn);
    }
    std::string got(4, '\0');
    size_t n = 0;
    while (n < got.size()) {
      auto r = conn->Read(got.data() + n, got.size() - n);
      if (!r.ok() || *r == 0) return false;
      n += *r;
    }
    return got == "ping" && conn->Write("pong").ok();
  }

  size_t ReadyCount() {
    std::lock_guard lock(mu_);
    return ready_.size();
  }

  struct Ready {
    std::unique_ptr<mux::Conn> conn;
    Clock::time_point deadline;
  };

  testing::TrustedSetup setup_;
  const ServerCertificate& server_ = setup_.server;
  const ServerCertificate& client_ = setup_.client;
  const std::shared_ptr<const TlsServer>& tls_ = setup_.tls;
  const std::unique_ptr<platform::Listener>& listener_ = setup_.listener;
  std::unique_ptr<HandshakeLoop> loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ready> ready_;  // guarded by mu_
};

TEST_F(HandshakeLoopTest, ATrustedClientIsHandedOverWithItsDeadlineAndOthersAreRefused) {
  StartLoop();
  // A stranger's certificate, and a client that closes at once.
  const ServerCertificate stranger = NewIdentity();
  platform::Socket refused = ConnectTo(*listener_);
  auto accepted = listener_->Accept();
  ASSERT_TRUE(accepted.ok());
  loop_->Add(std::move(accepted).value(), kNever);
  std::thread stranger_thread([&] {
    OpenSslClient c(refused, server_, &stranger);
    c.Connect();
    c.ReadExactly(1);  // until the server closes
  });
  Connect().ShutdownBoth();
  ASSERT_TRUE(AwaitCounts([](const auto& c) { return c.failed == 2; }));
  stranger_thread.join();

  const Clock::time_point deadline = Clock::now() + std::chrono::hours(1);
  platform::Socket sock = ConnectTo(*listener_);
  auto host = listener_->Accept();
  ASSERT_TRUE(host.ok());
  loop_->Add(std::move(host).value(), deadline);
  std::string got;
  std::thread peer([&] {
    OpenSslClient c(sock, server_, &client_);
    if (c.Connect() && c.WriteAll("ping")) got = c.ReadExactly(4);
  });
  EXPECT_TRUE(AnswerFirstReady());
  peer.join();
  EXPECT_EQ(got, "pong");
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(ready_.size(), 1u);
    EXPECT_EQ(ready_[0].deadline, deadline);
  }
  // The table's size and memory are published at the end of the loop's
  // round, after the hand-over: waited for, not read at once.
  EXPECT_TRUE(AwaitCounts([](const auto& c) { return c.completed == 1 && c.pending == 0 && c.memory == 0; }));
  EXPECT_EQ(loop_->counts().completed, 1u);
}

TEST_F(HandshakeLoopTest, StalledHandshakesEndAtTheirDeadline) {
  StartLoop();
  // Nothing sent, part of a record header, part of a record.
  platform::Socket idle = Connect(Clock::now() + std::chrono::milliseconds(100));
  platform::Socket header = Connect(Clock::now() + std::chrono::milliseconds(100), std::string("\x16\x03\x01", 3));
  platform::Socket partial = Connect(Clock::now() + std::chrono::milliseconds(100), std::string("\x16\x03\x01\x02\x00xyz", 8));
  platform::Socket later = Connect(kNever);
  EXPECT_TRUE(Ends(idle));
  EXPECT_TRUE(Ends(header));
  EXPECT_TRUE(Ends(partial));
  ASSERT_TRUE(AwaitCounts([](const auto& c) { return c.expired == 3 && c.pending == 1; }));
  EXPECT_TRUE(StillOpen(later));
  EXPECT_EQ(loop_->counts().pending, 1u);
  EXPECT_EQ(ReadyCount(), 0u);
}

// With room for three, a client that keeps sending outlasts idle ones that
// came before and after it; the idle ones go oldest first.
TEST_F(HandshakeLoopTest, IdleConnectionsAreClosedBeforeOneThatIsProgressing) {
  StartLoop({.max_pending = 3, .max_memory = size_t{1} << 20});
  std::vector<platform::Socket> idle;
  idle.push_back(Connect());
  idle.push_back(Connect());
  platform::Socket progressing = Connect();
  ASSERT_TRUE(AwaitCounts([](const auto& c) { return c.pending == 3 && c.queued == 0; }));
  const std::string record = "\x16\x03\x01\x01\x00";  // a handshake record of 256 bytes, to come
  for (size_t round = 0; round < 4; ++round) {
    ASSERT_TRUE(progressing.WriteAll(record.substr(round, 1)));
    ASSERT_TRUE(AwaitCounts([&](const auto& c) { return c.received == round + 1; }));
    idle.push_back(Connect());  // one more than there is room for
    // The eviction is counted when it happens, the table's size at the end
    // of the loop's round: both are waited for.
    ASSERT_TRUE(AwaitCounts([&](const auto& c) { return c.evicted == round + 1 && c.pending == 3 && c.queued == 0; }))
        << "round " << round;
    EXPECT_TRUE(Ends(idle[round])) << "round " << round;
    EXPECT_TRUE(StillOpen(progressing)) << "round " << round;
    EXPECT_EQ(loop_->counts().evicted, round + 1);
  }
  // The two that came last are still there.
  EXPECT_TRUE(StillOpen(idle[4]));
  EXPECT_TRUE(StillOpen(idle[5]));
}

// A table full of idle and half-sent connections, by count or by memory:
// a trusted client still completes its handshake, and those that made the
// least progress make room for it.
TEST_F(HandshakeLoopTest, AClientThatCompletesItsHandshakeGetsThroughAFullTable) {
  for (const testing::FullTable& c : testing::kFullTables) {
    SCOPED_TRACE(c.name);
    StartLoop(c.limits);
    std::vector<platform::Socket> flood;
    for (size_t i = 0; i < testing::kFullTableSize; ++i) {
      flood.push_back(Connect(kNever, i % 2 ? std::string("\x16\x03", 2) : std::string()));
    }
    ASSERT_TRUE(AwaitCounts([](const auto& n) { return n.pending == 16 && n.queued == 0; }));
    std::string got;
    std::thread host = Host(&got);
    EXPECT_TRUE(AnswerFirstReady());
    host.join();
    EXPECT_EQ(got, "pong");
    const HandshakeLoop::Counts n = loop_->counts();
    EXPECT_EQ(n.completed, 1u);
    EXPECT_GE(n.evicted, 1u);
    EXPECT_LE(n.pending, testing::kFullTableSize);
    // The oldest idle connection went first.
    EXPECT_TRUE(Ends(flood[0]));
    loop_->Stop();
    std::lock_guard lock(mu_);
    ready_.clear();
  }
}

TEST_F(HandshakeLoopTest, StopClosesEveryPendingHandshakeAndLaterOnes) {
  StartLoop();
  std::vector<platform::Socket> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(Connect());
  clients.push_back(Connect(kNever, std::string("\x16\x03\x01\x00\x40partial", 12)));
  // One in the middle of its handshake: the client's first flight is in,
  // the server has answered and waits for the client's next one.
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 5u);
  clients.push_back(Connect(kNever, hello));
  ASSERT_TRUE(AwaitCounts([&](const auto& c) {
    return c.pending == 7 && c.queued == 0 && c.received == 12 + hello.size() && c.memory > 48 * 1024;
  }));
  loop_->Stop();
  for (platform::Socket& c : clients) EXPECT_TRUE(Ends(c));
  const HandshakeLoop::Counts n = loop_->counts();
  EXPECT_EQ(n.pending, 0u);
  EXPECT_EQ(n.failed + n.expired + n.evicted, 0u);  // a stop is none of these

  platform::Socket after = Connect();
  EXPECT_TRUE(Ends(after));
  EXPECT_EQ(ReadyCount(), 0u);
}

TEST_F(HandshakeLoopTest, PendingConnectionsCostNoThread) {
  StartLoop();
  const long before = platform::ThreadCount();
  ASSERT_GT(before, 0);
  std::vector<platform::Socket> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(Connect(kNever, i % 2 ? std::string("\x16\x03\x01\x40\x00", 5) : std::string()));
  }
  ASSERT_TRUE(AwaitCounts([](const auto& c) { return c.pending == 200 && c.queued == 0 && c.received == 500; }));
  EXPECT_EQ(platform::ThreadCount(), before);
  // A record that claims 16 KiB and sent none of it is held at its header.
  EXPECT_LT(loop_->counts().memory, size_t{200} * 1024);
}

}  // namespace
}  // namespace plugin
