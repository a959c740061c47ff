// The platform layer's contract, the same on every system (the Windows
// build runs these under Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

TEST(PlatformEnvTest, ValuesComeBackAsTheUtf8TheyWereSetTo) {
  const std::string name = "SC_PLATFORM_TEST_VALUE";
  const std::string cases[] = {
      "plain",
      "",
      "caf\xc3\xa9",                     // é: outside ASCII, inside Latin-1
      "\xe6\x97\xa5\xe6\x9c\xac",        // 日本: outside every ANSI code page but one
      "\xf0\x9f\x98\x80 and more",       // U+1F600: a surrogate pair in UTF-16
  };
  for (const std::string& value : cases) {
    ASSERT_TRUE(platform::SetEnv(name, value)) << value;
    EXPECT_EQ(platform::GetEnv(name), std::optional<std::string>(value)) << value;
  }
  ASSERT_TRUE(platform::SetEnv(name, std::nullopt));
  EXPECT_EQ(platform::GetEnv(name), std::nullopt);
  EXPECT_EQ(platform::GetEnv("SC_PLATFORM_TEST_NEVER_SET"), std::nullopt);
}

int PortOf(const platform::Listener& l) { return std::stoi(l.address().substr(l.address().rfind(':') + 1)); }

TEST(PlatformThreadsTest, ThreadsThatWereStartedAreSeenToHaveFinishedStarting) {
  // Threads that are still running count once they have started; threads
  // that have ended count no more. On Windows this also shows that the
  // thread counting is linked into the program: without it a started thread
  // would never be seen as attached and the wait would run out.
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&release] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  EXPECT_TRUE(platform::WaitForStartingThreads(5000));
  release.store(true);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(platform::WaitForStartingThreads(5000));
}

TEST(PlatformSocketTest, ShutdownBothWakesAReaderBlockedOnAnotherThread) {
  auto listener = platform::Listener::ListenLoopback(0);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto client = platform::ConnectLoopback(PortOf(**listener));
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();

  long got = 1;
  std::thread reader([&] {
    char b;
    got = accepted->ReadSome(&b, 1);  // blocks: the client sends nothing
  });
  // Whether the reader is already blocked or not, it must come back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  accepted->ShutdownBoth();
  reader.join();
  EXPECT_LE(got, 0);
  char b;
  EXPECT_EQ(client->ReadSome(&b, 1), 0);  // and the peer sees the end
}

TEST(PlatformSocketTest, GatheredWritesArriveInOrder) {
  auto listener = platform::Listener::ListenLoopback(0);
  ASSERT_TRUE(listener.ok());
  auto client = platform::ConnectLoopback(PortOf(**listener));
  ASSERT_TRUE(client.ok());
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok());
  const std::string big(300 * 1024, 'x');
  const std::string_view parts[] = {"head:", "", big, ":tail"};
  std::thread writer([&] { EXPECT_TRUE(client->WriteAllParts(parts)); });
  std::string got;
  const size_t want = 5 + big.size() + 5;
  char buf[65536];
  while (got.size() < want) {
    long n = accepted->ReadSome(buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  EXPECT_EQ(got, "head:" + big + ":tail");
}

TEST(PlatformListenerTest, AfterCloseAcceptFailsAndConnectionsAreRefused) {
  auto listener = platform::Listener::ListenLoopback(0);
  ASSERT_TRUE(listener.ok());
  const int port = PortOf(**listener);
  (*listener)->Close();
  (*listener)->Close();  // idempotent
  auto accepted = (*listener)->Accept();
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().message(), platform::Listener::kClosedText);
  EXPECT_FALSE(platform::ConnectLoopback(port).ok());
}

// A waiting connection is reported until it is accepted, each one once; a
// closed listener has none.
TEST(PlatformListenerTest, WaitPendingReportsEachConnectionUntilItIsAccepted) {
  auto listener = platform::Listener::ListenLoopback(0);
  ASSERT_TRUE(listener.ok());
  platform::Listener& l = **listener;
  EXPECT_FALSE(l.WaitPending(50));
  std::optional<platform::Socket> clients[2];
  for (auto& client : clients) {
    auto c = platform::ConnectLoopback(PortOf(l));
    ASSERT_TRUE(c.ok()) << c.error().message();
    client = std::move(c).value();
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(l.WaitPending(5000)) << "connection " << i;
    EXPECT_TRUE(l.WaitPending(0)) << "connection " << i << " was not waiting any more before Accept()";
    ASSERT_TRUE(l.Accept().ok()) << "connection " << i;
  }
  EXPECT_FALSE(l.WaitPending(50));
  auto third = platform::ConnectLoopback(PortOf(l));
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(l.WaitPending(5000));
  l.Close();
  EXPECT_FALSE(l.WaitPending(50));
}

// A connected pair over loopback: the accepted end (in non-blocking mode)
// and the client's.
struct LoopbackPair {
  platform::Socket server;
  platform::Socket client;
};
LoopbackPair Connected(platform::Listener& l) {
  auto client = platform::ConnectLoopback(PortOf(l));
  EXPECT_TRUE(client.ok());
  auto accepted = l.Accept();
  EXPECT_TRUE(accepted.ok());
  LoopbackPair p{std::move(accepted).value(), std::move(client).value()};
  EXPECT_TRUE(p.server.PrepareForEventLoop().ok());
  return p;
}

// The tokens Wait reports within `timeout_ms`, with their readiness.
std::vector<std::pair<uint64_t, uint32_t>> Ready(platform::Poller& poller, int timeout_ms) {
  platform::Poller::Event events[8];
  auto n = poller.Wait(events, timeout_ms);
  EXPECT_TRUE(n.ok()) << n.error().message();
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (size_t i = 0; n.ok() && i < *n; ++i) out.emplace_back(events[i].token, events[i].ready);
  std::sort(out.begin(), out.end());
  return out;
}

using Readiness = std::vector<std::pair<uint64_t, uint32_t>>;
constexpr uint32_t kR = platform::Poller::kReadable;
constexpr uint32_t kW = platform::Poller::kWritable;

TEST(PlatformSocketTest, TryReadSaysWhetherNothingHasComeOrTheStreamEnded) {
  auto listener = platform::Listener::ListenLoopback(0);
  ASSERT_TRUE(listener.ok());
  LoopbackPair p = Connected(**listener);
  char buf[8];
  EXPECT_EQ(p.server.TryRead(buf, sizeof buf), platform::Socket::kWouldBlock);
  ASSERT_TRUE(p.client.WriteAll("abc"));
  ASSERT_TRUE(p.server.WaitReady(false, 5000));
  EXPECT_EQ(p.server.TryRead(buf, sizeof buf), 3);
  p.client.ShutdownBoth();
  ASSERT_TRUE(p.server.WaitReady(false, 5000));
  EXPECT_EQ(p.server.TryRead(buf, sizeof buf), 0);
}

// Readiness is reported by token for as long as it lasts; a changed
// registration and a removed one are taken into account; a peer that goes
// away makes its socket readable.
TEST(PlatformPollerTest, ReportsEachReadySocketByItsTokenUntilItIsNoLongerReady) {
  auto listener = platform::Listener::ListenLoopback(0);
  ASSERT_TRUE(listener.ok());
  auto created = platform::Poller::Create();
  ASSERT_TRUE(created.ok()) << created.error().message();
  platform::Poller& poller = **created;
  LoopbackPair a = Connected(**listener);
  LoopbackPair b = Connected(**listener);
  ASSERT_TRUE(poller.Add(a.server, kR, 10).ok());
  ASSERT_TRUE(poller.Add(b.server, kR, 20).ok());
  EXPECT_EQ(Ready(poller, 0), Readiness{});

  ASSERT_TRUE(a.client.WriteAll("xy"));
  EXPECT_EQ(Ready(poller, 5000), (Readiness{{10, kR}}));
  char c;
  ASSERT_EQ(a.server.TryRead(&c, 1), 1);
  EXPECT_EQ(Ready(poller, 5000), (Readiness{{10, kR}})) << "one byte is still there";
  ASSERT_EQ(a.server.TryRead(&c, 1), 1);
  EXPECT_EQ(Ready(poller, 0), Readiness{});

  // Writable at once once asked for, under the new token.
  ASSERT_TRUE(poller.Modify(b.server, kR | kW, 21).ok());
  EXPECT_EQ(Ready(poller, 5000), (Readiness{{21, kW}}));
  ASSERT_TRUE(poller.Modify(b.server, kR, 22).ok());
  EXPECT_EQ(Ready(poller, 0), Readiness{});

  poller.Remove(a.server);
  ASSERT_TRUE(a.client.WriteAll("z"));
  b.client.ShutdownBoth();
  EXPECT_EQ(Ready(poller, 5000), (Readiness{{22, kR}}));
  EXPECT_EQ(b.server.TryRead(&c, 1), 0);
}

// A wake-up ends a Wait without a timeout, from another thread or from
// before the Wait began, and reports no socket.
TEST(PlatformPollerTest, WakeEndsAWaitFromAnyThread) {
  auto created = platform::Poller::Create();
  ASSERT_TRUE(created.ok());
  platform::Poller& poller = **created;
  for (bool before : {true, false}) {
    if (before) poller.Wake();
    // A long timeout rather than none, so that a lost wake-up fails the
    // test instead of hanging it.
    auto waited = std::async(std::launch::async, [&] { return Ready(poller, 60000); });
    std::thread waker;
    if (!before) {
      waker = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        poller.Wake();
      });
    }
    const bool woke = waited.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (waker.joinable()) waker.join();
    if (!woke) poller.Wake();  // (lets the wait end, for the failure)
    EXPECT_TRUE(woke) << (before ? "wake before the wait" : "wake during the wait");
    EXPECT_EQ(waited.get(), Readiness{});
  }
  // Woken once, the next wait waits again.
  EXPECT_EQ(Ready(poller, 0), Readiness{});
}

// Wake-ups from another thread as fast as it can make them, while the loop
// waits and is woken again and again: each state the waker set before its
// wake-up is seen by a wait that it ended. A lost wake-up leaves the loop in
// a wait that only its (long) timeout ends, which fails the test.
TEST(PlatformPollerTest, NoWakeIsLostWhileTheLoopIsBeingWoken) {
  auto created = platform::Poller::Create();
  ASSERT_TRUE(created.ok());
  platform::Poller& poller = **created;
  constexpr uint64_t kWakes = 100000;
  constexpr int kTimeoutMs = 20000;
  std::atomic<uint64_t> asked{0};
  std::thread waker([&] {
    for (uint64_t i = 1; i <= kWakes; ++i) {
      asked.store(i);
      poller.Wake();
    }
  });
  std::array<platform::Poller::Event, 4> events;
  uint64_t seen = 0;
  bool lost = false;
  while (seen < kWakes && !lost) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(poller.Wait(events, kTimeoutMs).ok());
    lost = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kTimeoutMs);
    seen = asked.load();
  }
  waker.join();
  EXPECT_FALSE(lost) << "a wait was not woken after " << seen << " of " << kWakes << " wake-ups";
}

TEST(PlatformDescriptorsTest, TheSoftLimitIsRaisedToTheHardOneWhereThereIsOne) {
  const std::optional<uint64_t> before = platform::OpenFileLimit();
  const std::optional<uint64_t> raised = platform::RaiseOpenFileLimit();
  EXPECT_EQ(raised, platform::OpenFileLimit());
  if (before && raised) {
    EXPECT_GE(*raised, *before);
  }
  // Raised once, it stays.
  EXPECT_EQ(platform::RaiseOpenFileLimit(), raised);
}

TEST(PlatformThreadsTest, ThreadCountCountsThreadsThatRun) {
  const long before = platform::ThreadCount();
  ASSERT_GT(before, 0);
  std::atomic<bool> release{false};
  std::thread t([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_EQ(platform::ThreadCount(), before + 1);
  release.store(true);
  t.join();
}

}  // namespace
