// The pending handshakes driven by the test's own loop, as the protocol-5
// server drives them: one poller with a socket of the owner's beside the
// handshakes, TLS clients on threads of their own. A completed handshake
// reaches `ready` as a working stream, off the poller; the owner's socket
// and its events stay the owner's; deadlines come from the times the owner
// passes; the least progressed go first when the table is full; CloseAll
// ends them all.
#include "plugin/tls/pending_handshakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tls_client.h"

namespace plugin {
namespace {

using platform::Poller;
using testing::ClientHello;
using testing::ConnectTo;
using testing::Ends;
using testing::NewIdentity;
using testing::OpenSslClient;
using testing::StillOpen;
using Clock = PendingHandshakes::Clock;

// How long the loop runs for something that should happen at once; it only
// bounds a failing test.
constexpr std::chrono::seconds kBound{20};
// The tokens of the owner's own sockets: one of its own from the start, a
// completed handshake's stream once the owner has taken it.
constexpr uint64_t kOwnToken = 7;
constexpr uint64_t kStreamToken = 8;

class PendingHandshakesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_.Make());
    poller_ = testing::NewPoller();
    ASSERT_TRUE(poller_);
    // The owner's own socket (a connection of its own to the listener).
    own_peer_ = ConnectTo(*setup_.listener);
    auto own = setup_.listener->Accept();
    ASSERT_TRUE(own.ok());
    own_ = std::move(own).value();
    ASSERT_TRUE(own_.PrepareForEventLoop().ok());
    ASSERT_TRUE(poller_->Add(own_, Poller::kReadable, kOwnToken).ok());
  }

  // The server's sockets close first, so that no client waits for them.
  void TearDown() override {
    for (Ready& r : ready_) {
      if (r.registered) poller_->Remove(r.stream->socket());
    }
    ready_.clear();
    pending_.reset();  // before the poller
    for (std::thread& t : peers_) t.join();
    poller_->Remove(own_);
  }

  void Make(PendingHandshakes::Limits limits = PendingHandshakes::DefaultLimits()) {
    pending_.reset();
    ready_.clear();
    auto made = PendingHandshakes::Create(
        setup_.tls, *poller_,
        [this](std::unique_ptr<TlsStream> stream, Clock::time_point deadline) {
          ready_.push_back({std::move(stream), deadline, false});
        },
        "[ERR] test: ", limits);
    ASSERT_TRUE(made.ok()) << made.error().message();
    pending_ = std::move(made).value();
  }

  // A client that connects and, with `first_bytes`, sends them; its
  // connection is added with `deadline` at `now`.
  platform::Socket Connect(Clock::time_point deadline, const std::string& first_bytes = {},
                           Clock::time_point now = Clock::now()) {
    platform::Socket client = ConnectTo(*setup_.listener);
    if (!first_bytes.empty()) {
      EXPECT_TRUE(client.WriteAll(first_bytes));
    }
    auto accepted = setup_.listener->Accept();
    EXPECT_TRUE(accepted.ok());
    pending_->Add(std::move(accepted).value(), deadline, now);
    return client;
  }

  // A trusted client on a thread of its own: handshakes, writes "ping",
  // reads 4 bytes back into `got`.
  void Host(Clock::time_point deadline, std::string* got) {
    auto sock = std::make_shared<platform::Socket>(ConnectTo(*setup_.listener));
    auto accepted = setup_.listener->Accept();
    ASSERT_TRUE(accepted.ok());
    peers_.emplace_back([this, got, sock] {
      OpenSslClient c(*sock, setup_.server, &setup_.client);
      if (c.Connect() && c.WriteAll("ping")) *got = c.ReadExactly(4);
    });
    pending_->Add(std::move(accepted).value(), deadline, Clock::now());
  }

  // The owner's loop, until `done` holds: handshake events to the pending
  // handshakes, the others recorded, OnTimer when NextTimer() has come.
  // False after kBound, or when the loop failed.
  bool Pump(const std::function<bool()>& done) {
    const Clock::time_point end = Clock::now() + kBound;
    std::array<Poller::Event, 16> events;
    while (!done()) {
      Clock::time_point now = Clock::now();
      if (now > end) return false;
      // Short waits, so that `done` is looked at again.
      int64_t timeout_ms = 20;
      if (std::optional<Clock::time_point> next = pending_->NextTimer()) {
        timeout_ms = std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count(), 0, 20);
      }
      auto n = poller_->Wait(events, static_cast<int>(timeout_ms));
      if (!n.ok()) return false;
      for (size_t i = 0; i < *n; ++i) {
        if (PendingHandshakes::Owns(events[i].token)) {
          pending_->OnEvent(events[i], Clock::now());
        } else {
          own_events_.push_back(events[i]);
        }
      }
      now = Clock::now();
      if (std::optional<Clock::time_point> next = pending_->NextTimer(); next && *next <= now) pending_->OnTimer(now);
    }
    return true;
  }

  // The events the owner's loop saw for its own socket, and for tokens
  // that are not the owner's (none should come).
  size_t OwnEvents() const {
    return static_cast<size_t>(std::count_if(own_events_.begin(), own_events_.end(),
                                             [](const Poller::Event& e) { return e.token == kOwnToken; }));
  }
  size_t StrayEvents() const {
    return static_cast<size_t>(std::count_if(own_events_.begin(), own_events_.end(), [](const Poller::Event& e) {
      return e.token != kOwnToken && e.token != kStreamToken;
    }));
  }

  struct Ready {
    std::unique_ptr<TlsStream> stream;
    Clock::time_point deadline;
    bool registered;  // on the poller with the owner's token
  };

  testing::TrustedSetup setup_;
  std::unique_ptr<Poller> poller_;
  platform::Socket own_, own_peer_;
  std::unique_ptr<PendingHandshakes> pending_;
  std::vector<Ready> ready_;
  std::vector<Poller::Event> own_events_;
  std::vector<std::thread> peers_;
};

TEST_F(PendingHandshakesTest, ACompletedHandshakeReachesReadyAsAWorkingStream) {
  Make();
  // The owner's socket is readable throughout: its byte stays unread.
  ASSERT_TRUE(own_peer_.WriteAll("x"));
  // A stranger's certificate, and a client that closes at once: refused.
  const ServerCertificate stranger = NewIdentity();
  auto refused = std::make_shared<platform::Socket>(ConnectTo(*setup_.listener));
  auto accepted = setup_.listener->Accept();
  ASSERT_TRUE(accepted.ok());
  pending_->Add(std::move(accepted).value(), Clock::now() + kBound, Clock::now());
  peers_.emplace_back([this, refused, stranger] {
    OpenSslClient c(*refused, setup_.server, &stranger);
    c.Connect();
    c.ReadExactly(1);  // until the server closes
  });
  Connect(Clock::now() + kBound).ShutdownBoth();
  ASSERT_TRUE(Pump([&] { return pending_->counts().failed == 2; }));

  const Clock::time_point deadline = Clock::now() + std::chrono::hours(1);
  std::string got;
  Host(deadline, &got);
  ASSERT_TRUE(Pump([&] { return !ready_.empty(); }));
  ASSERT_EQ(ready_.size(), 1u);
  EXPECT_EQ(ready_[0].deadline, deadline);
  const PendingHandshakes::Counts counts = pending_->counts();
  EXPECT_EQ(counts.completed, 1u);
  EXPECT_EQ(counts.failed, 2u);
  EXPECT_EQ(counts.pending, 0u);
  EXPECT_EQ(counts.memory, 0u);
  // The second refusal's log line is held for its interval: the timer is
  // the time to write its count, and then there is none.
  const std::optional<Clock::time_point> flush = pending_->NextTimer();
  ASSERT_TRUE(flush.has_value());
  pending_->OnTimer(*flush);
  EXPECT_EQ(pending_->NextTimer(), std::nullopt);

  // The stream is off the poller (it registers again) and carries the
  // client's bytes both ways.
  TlsStream& stream = *ready_[0].stream;
  ASSERT_TRUE(poller_->Add(stream.socket(), Poller::kReadable, kStreamToken).ok());
  ready_[0].registered = true;
  std::array<uint8_t, 4> ping{};
  size_t have = 0;
  ASSERT_TRUE(Pump([&] {
    const StreamIo io = stream.Read(std::span(ping).subspan(have));
    if (io.kind == StreamIo::kDone) have += io.bytes;
    return have == ping.size() || io.kind == StreamIo::kClosed || io.kind == StreamIo::kError;
  }));
  EXPECT_EQ(std::string(ping.begin(), ping.end()), "ping");
  const std::string pong = "pong";
  const StreamIo wrote = stream.Write({reinterpret_cast<const uint8_t*>(pong.data()), pong.size()});
  EXPECT_EQ(wrote.kind, StreamIo::kDone);
  EXPECT_EQ(wrote.bytes, 4u);
  peers_.back().join();
  peers_.pop_back();
  EXPECT_EQ(got, "pong");

  // The owner's socket was reported to the owner, its byte left unread;
  // no event came with a token the owner does not know.
  EXPECT_GT(OwnEvents(), 0u);
  EXPECT_EQ(StrayEvents(), 0u);
  char b = 0;
  EXPECT_EQ(own_.TryRead(&b, 1), 1);
  EXPECT_EQ(b, 'x');
}

// Deadlines are the owner's times: a handshake ends once OnTimer is given a
// time at or after its deadline, not before, and NextTimer says when.
TEST_F(PendingHandshakesTest, AHandshakeEndsWhenOnTimerReachesItsDeadline) {
  Make();
  const Clock::time_point soon = Clock::now() + std::chrono::hours(1);
  const Clock::time_point later = soon + std::chrono::hours(1);
  platform::Socket idle = Connect(soon);
  platform::Socket partial = Connect(later, std::string("\x16\x03\x01\x02\x00xyz", 8));
  ASSERT_TRUE(Pump([&] { return pending_->counts().received == 8; }));
  EXPECT_EQ(pending_->NextTimer(), soon);
  pending_->OnTimer(soon - std::chrono::milliseconds(1));
  EXPECT_EQ(pending_->counts().expired, 0u);
  EXPECT_TRUE(StillOpen(idle));
  pending_->OnTimer(soon);
  EXPECT_EQ(pending_->counts().expired, 1u);
  EXPECT_EQ(pending_->counts().pending, 1u);
  EXPECT_TRUE(Ends(idle));
  EXPECT_TRUE(StillOpen(partial));
  EXPECT_EQ(pending_->NextTimer(), later);
  pending_->OnTimer(later);
  EXPECT_TRUE(Ends(partial));
  const PendingHandshakes::Counts n = pending_->counts();
  EXPECT_EQ(n.expired, 2u);
  EXPECT_EQ(n.pending, 0u);
  EXPECT_EQ(n.memory, 0u);
  EXPECT_TRUE(ready_.empty());
}

// With room for three, the one whose client sent anything longest ago (by
// the times the owner passed) goes first, and one without its first record
// before one whose TLS state exists, even when that one is older.
TEST_F(PendingHandshakesTest, TheLeastProgressedGoFirstWhenTheTableIsFull) {
  Make({.max_pending = 3, .max_memory = size_t{1} << 20});
  // Times before now: the loop passes the real time, which is later.
  const Clock::time_point t0 = Clock::now() - std::chrono::hours(1);
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  const Clock::time_point never = Clock::now() + std::chrono::hours(24);
  // Mid-handshake (TLS state, added first), then two idle ones.
  const std::string hello = ClientHello();
  platform::Socket mid = Connect(never, hello, at(0));
  platform::Socket a = Connect(never, {}, at(1));
  platform::Socket b = Connect(never, {}, at(2));
  ASSERT_TRUE(Pump([&] { return pending_->counts().received == hello.size(); }));
  ASSERT_EQ(pending_->counts().pending, 3u);
  // `a` sends part of a record header: it progressed last (now).
  ASSERT_TRUE(a.WriteAll(std::string("\x16", 1)));
  ASSERT_TRUE(Pump([&] { return pending_->counts().received == hello.size() + 1; }));
  platform::Socket c = Connect(never, {}, at(3));
  EXPECT_EQ(pending_->counts().evicted, 1u);
  EXPECT_TRUE(Ends(b));
  platform::Socket d = Connect(never, {}, at(4));
  EXPECT_EQ(pending_->counts().evicted, 2u);
  EXPECT_TRUE(Ends(c));  // added later than `a`, but `a` sent something since
  // The third is `mid` (which has the server's reply to read).
  EXPECT_TRUE(StillOpen(a));
  EXPECT_TRUE(StillOpen(d));
  EXPECT_EQ(pending_->counts().pending, 3u);
  EXPECT_GT(pending_->counts().memory, size_t{48} * 1024);
}

// A table full of idle and half-sent connections, by count or by memory: a
// trusted client still completes its handshake.
TEST_F(PendingHandshakesTest, AClientThatCompletesItsHandshakeGetsThroughAFullTable) {
  for (const testing::FullTable& c : testing::kFullTables) {
    SCOPED_TRACE(c.name);
    Make(c.limits);
    std::vector<platform::Socket> flood;
    flood.reserve(testing::kFullTableSize);
    for (size_t i = 0; i < testing::kFullTableSize; ++i) {
      flood.push_back(Connect(Clock::now() + std::chrono::hours(1), i % 2 ? std::string("\x16\x03", 2) : ""));
    }
    ASSERT_EQ(pending_->counts().pending, testing::kFullTableSize);
    std::string got;
    Host(Clock::now() + std::chrono::hours(1), &got);
    ASSERT_TRUE(Pump([&] { return !ready_.empty(); }));
    // The client's "ping" is there to read once its handshake is done.
    ASSERT_TRUE(poller_->Add(ready_[0].stream->socket(), Poller::kReadable, kStreamToken).ok());
    ready_[0].registered = true;
    std::array<uint8_t, 4> ping{};
    size_t have = 0;
    ASSERT_TRUE(Pump([&] {
      const StreamIo io = ready_[0].stream->Read(std::span(ping).subspan(have));
      if (io.kind == StreamIo::kDone) have += io.bytes;
      return have == ping.size() || io.kind == StreamIo::kClosed || io.kind == StreamIo::kError;
    }));
    EXPECT_EQ(std::string(ping.begin(), ping.end()), "ping");
    const PendingHandshakes::Counts n = pending_->counts();
    EXPECT_EQ(n.completed, 1u);
    EXPECT_GE(n.evicted, 1u);
    EXPECT_LE(n.pending, testing::kFullTableSize);
    EXPECT_TRUE(Ends(flood[0]));  // the oldest idle one went first
    // The client is let go (its read of "pong" ends with the connection).
    poller_->Remove(ready_[0].stream->socket());
    ready_.clear();
    for (std::thread& t : peers_) t.join();
    peers_.clear();
  }
}

TEST_F(PendingHandshakesTest, CloseAllEndsEveryPendingHandshakeAndLogsNothing) {
  Make();
  std::vector<platform::Socket> clients;
  clients.reserve(7);
  const Clock::time_point deadline = Clock::now() + std::chrono::hours(1);
  for (int i = 0; i < 5; ++i) clients.push_back(Connect(deadline));
  clients.push_back(Connect(deadline, std::string("\x16\x03\x01\x00\x40partial", 12)));
  const std::string hello = ClientHello();
  clients.push_back(Connect(deadline, hello));
  ASSERT_TRUE(Pump([&] {
    const PendingHandshakes::Counts n = pending_->counts();
    return n.pending == 7 && n.received == 12 + hello.size() && n.memory > size_t{48} * 1024;
  }));
  pending_->CloseAll();
  for (platform::Socket& c : clients) EXPECT_TRUE(Ends(c));
  const PendingHandshakes::Counts n = pending_->counts();
  EXPECT_EQ(n.pending, 0u);
  EXPECT_EQ(n.memory, 0u);
  EXPECT_EQ(n.failed + n.expired + n.evicted, 0u);  // closing them all is none of these
  EXPECT_EQ(pending_->NextTimer(), std::nullopt);
  // It is usable again.
  std::string got;
  Host(deadline, &got);
  ASSERT_TRUE(Pump([&] { return !ready_.empty(); }));
  EXPECT_EQ(pending_->counts().completed, 1u);
  ready_.clear();  // the client's read ends with the connection
  for (std::thread& t : peers_) t.join();
  peers_.clear();
}

}  // namespace
}  // namespace plugin
