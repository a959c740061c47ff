// The protocol-5 event loop over loopback sockets, plain and with mutual
// TLS: calls answered on the loop and from another thread, a slow reader
// that holds replies against its window while another connection is
// answered, the stop (GOAWAY, a stream that still finishes, the listener
// closed), a connection's error that ends only that connection, and accept
// failures for want of descriptors that pause accepting.
#include "plugin/h2server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/h2/grpc_wire.h"
#include "plugin/h2server/socket_client.h"
#include "plugin/tls/certificate.h"
#include "support/eventually.h"

namespace plugin::h2server {
namespace {

using namespace std::chrono_literals;
using testing::SocketClient;

int PortOf(const platform::Listener& l) { return std::stoi(l.address().substr(l.address().rfind(':') + 1)); }

using sctest::Eventually;

// Calls whose handlers keep them, for the test to answer from its thread.
class HeldCalls {
 public:
  void Hold(h2::Call call) {
    const std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Calls held or being answered (as OnDemandThreads counts its work until
  // the work has returned).
  size_t size() {
    const std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Answers every held call with `message`, from a thread of its own.
  void ReplyFromAnotherThread(const std::string& message) {
    std::thread([this, message] {
      const std::lock_guard lock(mu_);
      for (const h2::Call& c : calls_) c.Reply(message);
      calls_.clear();
    }).join();
  }

 private:
  std::mutex mu_;
  std::vector<h2::Call> calls_;  // guarded by mu_
};

// The server on its own thread (the loop), a listener, and, with TLS, the
// identities of both sides.
class ServerTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }

  void SetUp() override {
    auto methods = std::make_shared<h2::Methods>();
    methods->AddUnary("/t.T/Echo", [](const std::string& request, const h2::Call& call) { call.Reply(request); });
    // A reply of as many bytes as the request says.
    methods->AddUnary("/t.T/Big", [](const std::string& request, const h2::Call& call) {
      call.Reply(std::string(std::stoul(request), 'x'));
    });
    methods->AddUnary("/t.T/Later", [this](const std::string&, h2::Call call) { held_.Hold(std::move(call)); });
    methods_ = methods;
    if (tls()) {
      auto server = GenerateServerCertificate();
      auto client = GenerateServerCertificate();
      ASSERT_TRUE(server.ok() && client.ok());
      server_cert_ = *server;
      client_cert_ = *client;
    }
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (loop_.joinable()) loop_.join();
  }

  // The listener and the server, and unless `run` is false its loop.
  void Start(ServerOptions options = {}, bool run = true) {
    auto l = platform::Listener::ListenLoopback(0);
    ASSERT_TRUE(l.ok());
    listener_ = std::move(l).value();
    if (tls()) {
      auto made = TlsServer::Create({server_cert_, ParseClientCertificates(client_cert_.certificate_pem)}, "h2");
      ASSERT_TRUE(made.ok()) << made.error().message();
      options.tls = *made;
    }
    auto server = Server::Create(methods_, std::move(options));
    ASSERT_TRUE(server.ok());
    server_ = std::move(server).value();
    if (run) Run();
  }

  void Run() {
    loop_ = std::thread([this] {
      served_ = server_->Serve(*listener_, [this] { stopped_.store(true); });
      returned_.store(true);
    });
  }

  // A client connected (and with TLS through its handshake).
  std::unique_ptr<SocketClient> Connect(SocketClient::Options options = {}) {
    auto socket = platform::ConnectLoopback(PortOf(*listener_));
    EXPECT_TRUE(socket.ok() && socket->PrepareForEventLoop().ok());
    if (!socket.ok()) return nullptr;
    if (!tls()) {
      return std::make_unique<SocketClient>(std::make_unique<testing::ClientStream>(std::move(socket).value()),
                                            options);
    }
    auto stream = std::make_unique<testing::TlsClientStream>(std::move(socket).value(), server_cert_, client_cert_);
    EXPECT_TRUE(stream->Handshake());
    return std::make_unique<SocketClient>(std::move(stream), options);
  }

  static std::string Message(const std::string& m) { return h2::FrameMessage(m); }

  // A server whose stop may take minutes, and a client with one call held
  // by its handler; the call's stream.
  int32_t StartWithAHeldCall(ServerOptions options, std::unique_ptr<SocketClient>& client) {
    options.stop_grace = std::chrono::milliseconds(std::chrono::minutes(5));
    Start(std::move(options));
    client = Connect();
    if (!client) return 0;
    const int32_t id = client->Start("/t.T/Later", Message(""));
    EXPECT_TRUE(client->PumpUntil([&] { return held_.size() == 1; }));
    return id;
  }

  std::shared_ptr<const h2::Methods> methods_;
  HeldCalls held_;
  ServerCertificate server_cert_, client_cert_;
  std::unique_ptr<platform::Listener> listener_;
  std::unique_ptr<Server> server_;
  std::thread loop_;
  base::Status served_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> returned_{false};
};

TEST_P(ServerTest, CallsAreAnsweredOnTheLoopAndFromAnotherThread) {
  Start();
  auto client = Connect();
  ASSERT_TRUE(client);
  const int32_t echo = client->Start("/t.T/Echo", Message("hello"));
  const int32_t later = client->Start("/t.T/Later", Message(""));
  const auto& echoed = client->Await(echo);
  EXPECT_TRUE(echoed.status().ok()) << echoed.status().message;
  EXPECT_EQ(echoed.messages(), std::vector<std::string>{"hello"});

  ASSERT_TRUE(Eventually([&] { return held_.size() == 1; }));
  EXPECT_FALSE(client->response(later).closed);
  held_.ReplyFromAnotherThread("late");
  const auto& answered = client->Await(later);
  EXPECT_TRUE(answered.status().ok()) << answered.status().message;
  EXPECT_EQ(answered.messages(), std::vector<std::string>{"late"});

  const ServerCounters counters = server_->counters();
  EXPECT_EQ(counters.connections, 1u);
  EXPECT_EQ(counters.accepted, 1u);
  if (tls()) {
    EXPECT_TRUE(Eventually([&] { return server_->counters().handshakes.completed == 1; }));
  }
}

// The reply bound of the slow reader's connection is more than half used
// by a reply held against its window: the loop must still read the
// client's WINDOW_UPDATEs (or the reply never leaves), and must not wait
// for that client while another one calls.
TEST_P(ServerTest, ASlowReaderHeldAgainstItsWindowHoldsUpNoOtherConnection) {
  ServerOptions options;
  options.connection.max_reply_bytes = size_t{256} << 10;
  Start(options);
  SocketClient::Options small_window;
  small_window.initial_window = 4096;
  auto slow = Connect(small_window);
  ASSERT_TRUE(slow);
  const size_t size = size_t{200} << 10;
  const int32_t big = slow->Start("/t.T/Big", Message(std::to_string(size)));
  ASSERT_TRUE(slow->Flush());  // and then it reads nothing for a while

  auto other = Connect();
  ASSERT_TRUE(other);
  for (int i = 0; i < 3; ++i) {
    const auto& r = other->Await(other->Start("/t.T/Echo", Message("other " + std::to_string(i))));
    EXPECT_TRUE(r.status().ok()) << r.status().message;
  }
  EXPECT_FALSE(slow->response(big).closed);

  const auto& r = slow->Await(big);
  EXPECT_TRUE(r.status().ok()) << r.status().message;
  ASSERT_EQ(r.messages().size(), 1u);
  EXPECT_EQ(r.messages()[0].size(), size);
}

// The stop: GOAWAY on the open connection, the listener closed, the
// owner's event, then a call still in progress answered before the loop
// returns.
TEST_P(ServerTest, StopSendsGoawayClosesTheListenerAndLetsACallInProgressFinish) {
  ServerOptions options;
  // The held call stands for the owner's blocking work.
  options.busy = [this] { return held_.size() > 0; };
  std::unique_ptr<SocketClient> client;
  const int32_t later = StartWithAHeldCall(std::move(options), client);
  ASSERT_TRUE(client && held_.size() == 1);

  server_->Stop();
  ASSERT_TRUE(client->PumpUntil([&] { return client->goaway; }));
  EXPECT_EQ(client->goaway_error, 0u);  // NO_ERROR
  EXPECT_GE(client->goaway_last_stream, later);
  ASSERT_TRUE(Eventually([&] { return stopped_.load(); }));
  EXPECT_TRUE(listener_->closed());
  EXPECT_FALSE(platform::ConnectLoopback(PortOf(*listener_)).ok());
  EXPECT_FALSE(returned_.load());
  EXPECT_FALSE(client->response(later).closed);

  held_.ReplyFromAnotherThread("finished");
  const auto& r = client->Await(later);
  EXPECT_TRUE(r.status().ok()) << r.status().message;
  EXPECT_EQ(r.messages(), std::vector<std::string>{"finished"});
  ASSERT_TRUE(Eventually([&] { return returned_.load(); }));
  EXPECT_TRUE(served_.ok());
  EXPECT_TRUE(client->PumpUntil([&] { return client->server_closed(); }));
}

// With nothing in progress after the stop, the streams that only wait for
// their client are ended at once, and the loop returns without waiting for
// the grace.
TEST_P(ServerTest, StopEndsStreamsThatOnlyWaitForTheirClient) {
  std::unique_ptr<SocketClient> client;
  const int32_t later = StartWithAHeldCall({}, client);
  ASSERT_TRUE(client && held_.size() == 1);
  server_->Stop();
  ASSERT_TRUE(Eventually([&] { return returned_.load(); }));
  EXPECT_TRUE(client->PumpUntil([&] { return client->server_closed(); }));
  EXPECT_FALSE(client->response(later).status().ok());
  held_.ReplyFromAnotherThread("too late");  // goes nowhere
}

TEST_P(ServerTest, AConnectionsErrorEndsThatConnectionOnly) {
  Start();
  auto bad = Connect();
  ASSERT_TRUE(bad);
  // Not the HTTP/2 preface.
  ASSERT_TRUE(bad->WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(bad->PumpUntil([&] { return bad->server_closed(); }));
  EXPECT_TRUE(Eventually([&] { return server_->counters().closed_on_error == 1; }));

  auto good = Connect();
  ASSERT_TRUE(good);
  const auto& r = good->Await(good->Start("/t.T/Echo", Message("still serving")));
  EXPECT_TRUE(r.status().ok()) << r.status().message;
  EXPECT_FALSE(returned_.load());
}

// Out of descriptors, accepting fails and the waiting connection stays in
// the listener's queue: the loop pauses instead of trying again at once,
// and serves the connection once descriptors are free again.
TEST_P(ServerTest, AcceptingOutOfDescriptorsPausesAndResumes) {
#ifdef SC_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer needs descriptors of its own";
#endif
  const std::optional<uint64_t> limit = platform::OpenFileLimit();
  if (!limit || !platform::SetOpenFileLimit(*limit)) GTEST_SKIP() << "no limit on open descriptors here";
  ServerOptions options;
  options.min_accept_backoff = 1ms;
  options.max_accept_backoff = 20ms;
  Start(options, false);
  // Waits in the listener's queue.
  auto socket = platform::ConnectLoopback(PortOf(*listener_));
  ASSERT_TRUE(socket.ok());

  // Every descriptor taken: the limit lowered, then pipes until none more
  // can be made; then the loop starts.
  std::vector<platform::Pipe> filler;
  ASSERT_TRUE(platform::SetOpenFileLimit(256));
  for (;;) {
    auto p = platform::CreatePipe();
    if (!p.ok()) break;
    filler.push_back(std::move(p).value());
    ASSERT_LT(filler.size(), 256u);
  }
  std::vector<platform::FileHandle> last;  // a pipe takes two; one may be left
  for (auto d = platform::DuplicateStandardError(); d.ok(); d = platform::DuplicateStandardError()) {
    last.push_back(std::move(d).value());
    ASSERT_LT(last.size(), 4u);
  }
  Run();
  const bool paused = Eventually([&] { return server_->counters().accept_backoffs >= 3; });
  EXPECT_EQ(server_->counters().accepted, 0u);
  filler.clear();
  last.clear();
  ASSERT_TRUE(platform::SetOpenFileLimit(*limit));
  ASSERT_TRUE(paused);
  EXPECT_TRUE(Eventually([&] { return server_->counters().accepted == 1; }));
  RecordProperty("accept_backoffs", static_cast<int>(server_->counters().accept_backoffs));

  if (tls()) return;  // the raw socket has no TLS client on it
  ASSERT_TRUE(socket->PrepareForEventLoop().ok());
  SocketClient client(std::make_unique<testing::ClientStream>(std::move(socket).value()));
  const auto& r = client.Await(client.Start("/t.T/Echo", Message("after the pause")));
  EXPECT_TRUE(r.status().ok()) << r.status().message;
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "MutualTls" : "Plain"; });

}  // namespace
}  // namespace plugin::h2server
