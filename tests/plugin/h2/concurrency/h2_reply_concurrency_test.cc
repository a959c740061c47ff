// Handlers answering from many threads at once, while the owner's loop
// delivers their replies (and, in the second test, destroys the connection
// under them): the hand-off is the only shared state, and every message
// arrives whole, in order, on its own call.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "plugin/h2/connection.h"
#include "plugin/h2/h2_test_client.h"

namespace plugin::h2 {
namespace {

using namespace std::chrono_literals;

class NoMessages final : public StreamObserver {
 public:
  void OnMessage(std::string) override {}
  void OnHalfClose() override {}
  void OnCancel() override {}
};

struct Fixture {
  Fixture() {
    auto m = std::make_shared<Methods>();
    m->AddStreaming("/t.T/Watch", [this](Call call) -> std::unique_ptr<StreamObserver> {
      calls.push_back(call);
      return std::make_unique<NoMessages>();
    });
    ConnectionOptions options;
    options.wake = [this] {
      const std::lock_guard lock(mu);
      woken = true;
      cv.notify_all();
    };
    server = Connection::Create(m, Clock::now(), options).value();
  }
  std::vector<Call> calls;
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // guarded by mu
  std::unique_ptr<Connection> server;
};

std::string Text(int thread, int seq) { return "t" + std::to_string(thread) + "-" + std::to_string(seq); }

TEST(H2ReplyConcurrencyTest, ManyThreadsWriteWhileTheLoopDelivers) {
  Fixture f;
  test::TestClient client(*f.server);
  constexpr int kThreads = 8;
  constexpr int kMessages = 300;
  std::vector<int32_t> ids;
  for (int i = 0; i < kThreads; ++i) ids.push_back(client.Start("/t.T/Watch", "", 16384, false));
  client.Pump();
  ASSERT_EQ(f.calls.size(), static_cast<size_t>(kThreads));

  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    auto t = base::StartThread([&, i] {
      for (int seq = 0; seq < kMessages; ++seq) {
        // The bound may refuse a write while the loop is behind: try again.
        while (!f.calls[i].Write(Text(i, seq))) std::this_thread::yield();
      }
      f.calls[i].Finish(GrpcStatus::Ok());
      finished.fetch_add(1);
    });
    ASSERT_TRUE(t.ok());
    threads.push_back(std::move(t).value());
  }
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  auto all_closed = [&] {
    for (int32_t id : ids) {
      if (!client.response(id).closed) return false;
    }
    return true;
  };
  while (!all_closed() && std::chrono::steady_clock::now() < give_up) {
    {
      std::unique_lock lock(f.mu);
      f.cv.wait_for(lock, 10ms, [&] { return f.woken; });
      f.woken = false;
    }
    client.Pump();
  }
  for (auto& t : threads) t.join();
  client.Pump();
  EXPECT_EQ(finished.load(), kThreads);
  for (int i = 0; i < kThreads; ++i) {
    const auto& r = client.response(ids[i]);
    ASSERT_TRUE(r.closed) << i;
    EXPECT_TRUE(r.status().ok());
    const auto messages = r.messages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kMessages)) << i;
    for (int seq = 0; seq < kMessages; ++seq) EXPECT_EQ(messages[seq], Text(i, seq));
  }
  EXPECT_EQ(f.server->counters().held_reply_bytes, 0u);
}

TEST(H2ReplyConcurrencyTest, TheConnectionMayGoWhileThreadsStillWrite) {
  Fixture f;
  test::TestClient client(*f.server);
  for (int i = 0; i < 4; ++i) client.Start("/t.T/Watch", "", 16384, false);
  client.Pump();
  ASSERT_EQ(f.calls.size(), 4u);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (const Call& call : f.calls) {
    auto t = base::StartThread([&, call] {
      while (!stop.load()) {
        if (!call.Write("x")) refused.fetch_add(1);
        if (call.cancelled()) break;
      }
      call.Finish(GrpcStatus::Ok());  // goes nowhere once the connection is gone
    });
    ASSERT_TRUE(t.ok());
    threads.push_back(std::move(t).value());
  }
  // The writers never stop, so the connection never falls quiet: bytes are
  // moved for a while, then the connection goes.
  for (int i = 0; i < 20; ++i) (void)client.Exchange(100);
  f.server.reset();  // the loop drops the connection under the writers
  for (const Call& call : f.calls) EXPECT_EQ(call.cancellation(), StatusCode::kCancelled);
  stop.store(true);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace plugin::h2
