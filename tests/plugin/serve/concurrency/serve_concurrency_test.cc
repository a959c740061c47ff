// Shared state of the serve routine under many threads: the log's entries,
// the broker's table and the listener's close.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/platform.h"
#include "plugin/broker/connection_broker.h"
#include "plugin/log/serve_log.h"

namespace plugin {
namespace {

TEST(ServeLogConcurrencyTest, EntriesFromManyThreadsNeverInterleave) {
  std::string out;  // written only under the log lock
  base::SetLogWriter([&](std::string_view bytes) { out.append(bytes); });
  ServeLog log;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2) {
          log.Debug("entry", {{"thread", int64_t{t}}, {"i", int64_t{i}}});
        } else {
          base::LogLine("[DEBUG] plain line " + std::to_string(t));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  base::SetLogWriter([](std::string_view) {});

  std::istringstream lines(out);
  std::string line;
  int json = 0, plain = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("{\"@level\":\"debug\",\"@message\":\"entry\",\"@timestamp\":\"", 0) == 0) {
      EXPECT_EQ(line.back(), '}') << line;
      ++json;
    } else {
      EXPECT_NE(line.find(" [DEBUG] plain line "), std::string::npos) << line;
      ++plain;
    }
  }
  EXPECT_EQ(json, kThreads * kEach / 2);
  EXPECT_EQ(plain, kThreads * kEach / 2);
}

TEST(ConnectionBrokerConcurrencyTest, AnnounceAndTakeFromManyThreads) {
  ConnectionBroker broker(std::chrono::milliseconds(1));
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 500; ++i) {
        EXPECT_TRUE(broker.Announce({i % 16, "tcp", std::to_string(t)}).ok());
        if (broker.Take((i + 3) % 16)) ++taken;
        (void)broker.pending();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(broker.pending(), 16u);
}

TEST(ListenerConcurrencyTest, CloseWakesABlockedAccept) {
  auto l = platform::Listener::ListenLoopback(0);
  ASSERT_TRUE(l.ok());
  platform::Listener& listener = **l;
  std::atomic<bool> returned{false};
  std::string error;
  std::thread acceptor([&] {
    auto conn = listener.Accept();
    if (!conn.ok()) error = conn.error().message();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  listener.Close();
  acceptor.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(error, platform::Listener::kClosedText);
  EXPECT_TRUE(listener.closed());
}

}  // namespace
}  // namespace plugin
