// One h2 server connection with the test client of tests/plugin/h2 on it,
// for the service tests: the methods are added first, then Open() makes the
// connection; Await() pumps bytes until a call's stream has closed, waiting
// for replies that other threads hand in (with a deadline, so that a lost
// reply fails the test instead of hanging it).
//
// Thread safety: one thread (the test's) drives it; replies may come from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "plugin/h2/connection.h"
#include "plugin/h2/h2_test_client.h"

namespace plugin::h2services::testing {

class Served {
 public:
  Served() : methods(std::make_shared<h2::Methods>()) {}
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  void Open(h2::ConnectionOptions options = {}) {
    options.wake = [this] {
      const std::lock_guard lock(mu_);
      ++wakes_;
      cv_.notify_all();
    };
    auto made = h2::Connection::Create(methods, std::chrono::steady_clock::now(), std::move(options));
    ASSERT_TRUE(made.ok());
    server = std::move(made).value();
    client = std::make_unique<h2::test::TestClient>(*server);
  }

  // A unary call of `path` with `message` as its request.
  int32_t Call(const std::string& path, const std::string& message) {
    return client->Start(path, h2::FrameMessage(message));
  }

  // Pumps until the stream `id` has closed, for at most `limit`.
  const h2::test::TestClient::Response& Await(int32_t id, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int seen = 0;
      {
        const std::lock_guard lock(mu_);
        seen = wakes_;
      }
      client->Pump();
      if (client->response(id).closed) break;
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [&] { return wakes_ != seen; })) {
        ADD_FAILURE() << "stream " << id << " did not close in time";
        break;
      }
    }
    return client->response(id);
  }

  // Destroyed in reverse: the client, the connection (after which no wake
  // comes), then what the wake uses.
 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;

 public:
  std::shared_ptr<h2::Methods> methods;
  std::unique_ptr<h2::Connection> server;
  std::unique_ptr<h2::test::TestClient> client;
};

}  // namespace plugin::h2services::testing
