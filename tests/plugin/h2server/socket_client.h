// The test client of tests/plugin/h2 (nghttp2's client session) over a
// real connection to the server: a plain loopback socket, or TLS through
// the plug-in's own TLS client. A reader thread takes what the server sends
// into a buffer; the test's thread hands it to the session in PumpUntil(),
// so that a test decides when the client reads (and so acknowledges data):
// a client that is not pumped holds the server's replies against its
// flow-control window.
//
// Thread safety: one thread (the test's) drives it; the reader is its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "plugin/h2/h2_test_client.h"
#include "plugin/mux/conn.h"
#include "plugin/tls/connection.h"
#include "plugin/tls/tls_conn.h"

namespace plugin::h2server::testing {

class SocketClient : public h2::test::ClientSession {
 public:
  explicit SocketClient(std::unique_ptr<mux::Conn> conn, Options options = {})
      : ClientSession(options), conn_(std::move(conn)), reader_([this] { Read(); }) {}
  ~SocketClient() {
    conn_->Close();
    reader_.join();
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // Sends what the session has queued; false when the connection refuses.
  bool Flush() {
    for (std::span<const uint8_t> out = Output(); !out.empty(); out = Output()) {
      if (!conn_->Write({reinterpret_cast<const char*>(out.data()), out.size()}).ok()) return false;
    }
    return true;
  }

  // Bytes past the session, as they are.
  bool WriteRaw(std::string_view bytes) { return conn_->Write(bytes).ok(); }

  // Moves bytes both ways until `done()` holds, the server has closed the
  // connection (and everything it sent is read), or `limit` has passed.
  // Returns done().
  template <typename Pred>
  bool PumpUntil(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Flush();
      std::string got;
      bool closed = false;
      {
        std::unique_lock lock(mu_);
        got.swap(in_);
        closed = closed_;
      }
      if (!got.empty()) {
        Input({reinterpret_cast<const uint8_t*>(got.data()), got.size()});
        Flush();
      }
      if (done()) return true;
      if (closed && got.empty()) return false;
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [this] { return !in_.empty() || closed_; })) return done();
    }
  }

  // Pumps until stream `id` has closed; its response.
  const Response& Await(int32_t id) {
    EXPECT_TRUE(PumpUntil([&] { return response(id).closed; })) << "stream " << id << " did not close";
    return response(id);
  }

  // Whether the server has ended the connection (the reader saw its end).
  bool server_closed() {
    const std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void Read() {
    char buf[16384];
    for (;;) {
      base::Result<size_t> n = conn_->Read(buf, sizeof buf);
      const std::lock_guard lock(mu_);
      if (!n.ok() || *n == 0) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      in_.append(buf, *n);
      cv_.notify_all();
    }
  }

  std::unique_ptr<mux::Conn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_;       // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::thread reader_;   // last: it uses the members above
};

}  // namespace plugin::h2server::testing
