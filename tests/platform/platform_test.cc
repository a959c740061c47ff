// The platform layer's contract, the same on every system (the Windows
// build runs these under Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
