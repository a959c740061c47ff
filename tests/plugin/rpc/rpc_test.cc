// The call codec's server and client over a real session pair.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/thread.h"
#include "log_capture.h"
#include "memory_conn.h"
#include "plugin/mux/errors.h"
#include "plugin/mux/session.h"
#include "plugin/rpc/jsonrpc.h"
#include "plugin/rpc/line_reader.h"
#include "plugin/rpc/rpc_client.h"
#include "plugin/rpc/rpc_server.h"

namespace mux {
namespace {

using nlohmann::json;

// A gate that calls can wait at until the test opens it.
class Gate {
 public:
  // The gate never closes again. The flag changes under the lock, so a call about to wait cannot
  // miss the wake-up.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    // Calls and AwaitWaiting sleep on the same condition variable, so everyone is woken and checks
    // its own condition.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // Waits until `n` calls wait at the gate.
  void AwaitWaiting(int n) {
    // Call this before Open. Once the gate is open a call counts itself in and out without letting
    // go of the lock, so the count would never be seen to rise.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Runs an RpcServer on its own thread at one end of an in-memory connection, with a client session
// at the other. The serving thread accepts a single stream, so only the first one opened after a
// Start is answered. Test.Wait holds its calls at the gate, which lets a test decide when they
// finish.
class RpcTest : public ::testing::Test {
 protected:
  // Every test begins with a default server; one that needs other options calls Start again, which
  // replaces it.
  void SetUp() override { Start({}); }

  void Start(RpcServer::Options options, RpcServer::DirectReader direct = nullptr) {
    // The old serving thread must be joined before its server, gate and sessions are replaced;
    // assigning over a running std::thread would end the process. On the first call there is
    // nothing to stop.
    StopServing();
    // StopServing leaves the old gate open, so a new, closed one is needed.
    gate_ = std::make_unique<Gate>();
    server_ = RpcServer(options);
    if (direct) server_.RegisterDirect(std::move(direct));
    server_.Register("Test.Echo", [](const json& p) -> base::Result<json> { return p; });
    server_.Register("Test.Fail", [](const json& p) -> base::Result<json> {
      return base::Error("failed on " + p.dump());
    });
    server_.Register("Test.Wait", [this](const json& p) -> base::Result<json> {
      int now = ++running_;
      int seen = max_running_.load();
      // Raises the recorded maximum to `now`. A failed exchange reloads `seen`: with now at 2, if
      // another call has stored 3 meanwhile, seen becomes 3 and the loop ends without lowering it.
      while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
      }
      gate_->Pass();
      --running_;
      return json{{"waited", p}};
    });
    auto [a, b] = MemoryConnPair();
    client_session_ = Session::Start(std::move(a), Role::kClient);
    server_session_ = Session::Start(std::move(b), Role::kServer);
    serving_ = std::thread([this] {
      auto s = server_session_->Accept();
      if (s.ok()) server_.Serve(*s);
    });
  }

  // The handlers and the serving thread use the fixture's members, so they must be finished before
  // those are destroyed.
  void TearDown() override { StopServing(); }

  void StopServing() {
    // The order matters: opening the gate lets held calls end, closing the session ends the stream
    // being served, and only then can the join return. A second call finds nothing left to join.
    if (gate_) gate_->Open();
    if (client_session_) client_session_->Close();
    if (serving_.joinable()) serving_.join();
  }

  // A stream to the server, driven line by line.
  std::shared_ptr<Stream> RawStream() {
    auto s = client_session_->Open();
    // An ASSERT would not compile here, since it returns without a value.
    EXPECT_TRUE(s.ok());
    return *s;
  }

  // Declared first, so it is destroyed after the server and the sessions.
  muxtest::LogCapture log_;
  RpcServer server_;
  std::unique_ptr<Gate> gate_;
  // Start does not reset these two counters; each test gets fresh ones with its own fixture.
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  std::unique_ptr<Session> client_session_;
  std::unique_ptr<Session> server_session_;
  std::thread serving_;
};

TEST_F(RpcTest, CallsGetResultsAndErrorTexts) {
  std::unique_ptr<RpcClient> started = RpcClient::Start(RawStream()).value();
  RpcClient& client = *started;
  auto echoed = client.Call("Test.Echo", json{{"k", "v"}});
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  EXPECT_EQ(*echoed, (json{{"k", "v"}}));
  auto failed = client.Call("Test.Fail", 3);
  ASSERT_FALSE(failed.ok());
  // CallError marks an error the server replied with, as opposed to a broken stream or a timeout.
  ASSERT_NE(failed.error().As<CallError>(), nullptr);
  EXPECT_EQ(failed.error().message(), "failed on 3");
  auto unknown = client.Call("Nope.Nope", nullptr);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown method: Nope.Nope");
  // The stream is still usable after the errors.
  EXPECT_TRUE(client.Call("Test.Echo", 1).ok());
}

TEST_F(RpcTest, ADirectReaderAnswersTheLinesItTakesAndLeavesTheRest) {
  std::atomic<int> taken{0};
  Start({}, [&taken](std::string_view line, size_t max_depth) -> std::optional<RpcServer::DirectCall> {
    // Returning nullopt leaves the line to the registered handlers. Only lines that are taken
    // raise the count, so two calls end with taken at 1.
    if (line.find(R"("Test.Direct")") == std::string_view::npos) return std::nullopt;
    ++taken;
    Request r = DecodeRequest(line, max_depth).value();
    // The id is copied into the function because `r` is gone once the reader returns.
    return RpcServer::DirectCall{r.id, [id = r.id] { return EncodeReply({id, "direct", std::nullopt}); }};
  });
  std::unique_ptr<RpcClient> started = RpcClient::Start(RawStream()).value();
  RpcClient& client = *started;
  auto direct = client.Call("Test.Direct", 1);
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(*direct, "direct");
  auto echoed = client.Call("Test.Echo", 2);  // left to its handler
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  EXPECT_EQ(*echoed, 2);
  EXPECT_EQ(taken.load(), 1);
}

TEST_F(RpcTest, RepliesComeAsCallsFinishNotInRequestOrder) {
  auto s = RawStream();
  LineReader lines(s);
  // Both requests go out in one write. The first is held at the gate, so the reply to id 2 has to
  // come before it.
  ASSERT_TRUE(s->Write(EncodeRequest({"Test.Wait", "first", 1}) +
                       EncodeRequest({"Test.Echo", "second", 2}))
                  .ok());
  auto line = lines.Next();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, R"({"id":2,"result":"second","error":null})");
  gate_->Open();
  line = lines.Next();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, R"({"id":1,"result":{"waited":"first"},"error":null})");
}

TEST_F(RpcTest, ClientMatchesOverlappingCallsToTheirReplies) {
  std::unique_ptr<RpcClient> started = RpcClient::Start(RawStream()).value();
  RpcClient& client = *started;
  // The explicit launch policy matters: a deferred call would not start until get(), and the wait
  // at the gate below would never end.
  auto slow = std::async(std::launch::async, [&] { return client.Call("Test.Wait", "slow"); });
  // Makes sure the slow call is inside its handler, so that the two calls really overlap.
  gate_->AwaitWaiting(1);
  auto fast = client.Call("Test.Echo", "fast");  // answered while the slow call waits
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(*fast, "fast");
  gate_->Open();
  auto slow_result = slow.get();
  ASSERT_TRUE(slow_result.ok());
  EXPECT_EQ(*slow_result, (json{{"waited", "slow"}}));
}

TEST_F(RpcTest, ManyCallersShareOneStream) {
  // With the gate already open, Test.Wait returns at once.
  gate_->Open();
  std::unique_ptr<RpcClient> started = RpcClient::Start(RawStream()).value();
  RpcClient& client = *started;
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < 16; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each of the 640 arguments is unique, so a reply handed to the wrong caller shows as a
        // mismatch.
        json arg = {{"caller", t}, {"call", i}};
        // Of each caller's 40 calls, the 14 whose number divides by 3 go to Test.Wait and the
        // other 26 to Test.Echo, which mixes two shapes of result.
        auto r = client.Call(i % 3 ? "Test.Echo" : "Test.Wait", arg);
        json want = i % 3 ? arg : json{{"waited", arg}};
        if (!r.ok() || *r != want) return false;
      }
      return true;
    }));
  }
  for (auto& c : callers) EXPECT_TRUE(c.get());
}

TEST_F(RpcTest, BoundsTheCallsRunningAtOnce) {
  RpcServer::Options options;
  options.max_calls = 2;
  Start(options);
  auto s = RawStream();
  std::string requests;
  for (int i = 1; i <= 5; ++i) requests += EncodeRequest({"Test.Wait", i, i});
  ASSERT_TRUE(s->Write(requests).ok());
  // Two calls must be inside their handlers before the gate opens, or the limit might never be
  // reached.
  gate_->AwaitWaiting(2);
  gate_->Open();
  LineReader lines(s);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lines.Next().ok());
  // Checks both sides: two calls did run together, and no third one joined them.
  EXPECT_EQ(max_running_.load(), 2);
}

TEST_F(RpcTest, CallsBeyondASharedBudgetAreAnsweredWithItsError) {
  TaskBudget budget(2, "calls in progress");
  RpcServer::Options options;
  options.budget = &budget;
  Start(options);
  auto s = RawStream();
  LineReader lines(s);
  ASSERT_TRUE(s->Write(EncodeRequest({"Test.Wait", 1, 1}) + EncodeRequest({"Test.Wait", 2, 2})).ok());
  // Both units are now held by waiting calls, so the third request is sure to find the budget used
  // up.
  gate_->AwaitWaiting(2);
  ASSERT_TRUE(s->Write(EncodeRequest({"Test.Echo", 3, 3})).ok());
  auto refused = lines.Next();
  ASSERT_TRUE(refused.ok());
  // The text is made from the budget's name and size.
  EXPECT_EQ(*refused, R"j({"id":3,"result":null,"error":"too many calls in progress (2)"})j");
  gate_->Open();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(lines.Next().ok());
  // The budget is given back as calls end: a call's thread gives it back
  // just after its reply is written.
  for (int i = 0; i < 2000 && budget.used() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The polling gives up after 2000 waits of 5 ms, some ten seconds, so a unit that is not given
  // back fails here rather than hanging the test.
  EXPECT_EQ(budget.used(), 0u);
  ASSERT_TRUE(s->Write(EncodeRequest({"Test.Echo", "again", 4})).ok());
  auto again = lines.Next();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, R"({"id":4,"result":"again","error":null})");
  // TearDown runs only after this local budget is destroyed, which would be too late.
  StopServing();  // the budget outlives the serving
}

TEST_F(RpcTest, BadRequestsWithAnIdGetAnErrorReply) {
  auto s = RawStream();
  LineReader lines(s);
  // The params are wrong but the id is readable, so the server can answer, and the stream stays in
  // use.
  ASSERT_TRUE(s->Write("{\"method\":\"Test.Echo\",\"params\":{\"a\":1},\"id\":3}\n").ok());
  auto line = lines.Next();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line,
            R"({"id":3,"result":null,"error":"invalid request: \"params\" must be an array of one argument"})");
  ASSERT_TRUE(s->Write(EncodeRequest({"Test.Echo", "still here", 4})).ok());
  line = lines.Next();
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, R"({"id":4,"result":"still here","error":null})");
}

TEST_F(RpcTest, ValidJsonTheParserRefusesIsServedAndTheStreamGoesOn) {
  auto s = RawStream();
  LineReader lines(s);
  const std::string big = "1" + std::string(399, '0');
  const std::pair<std::string, std::string> cases[] = {
      // The request line, and the reply it gets.
      {R"({"method":"Test.Echo","params":[{"a":1e400,"b":[-)" + big + R"(]}],"id":1})",
       R"({"id":1,"result":{"a":1e400,"b":[-)" + big + R"(]},"error":null})"},
      {R"({"method":"Test.Echo","params":["x\ud800"],"id":2})",
       "{\"id\":2,\"result\":\"x\xEF\xBF\xBD\",\"error\":null}"},
      {R"({"method":"Test.Echo","params":[["\udc00",1e400]],"id":1e400})",
       "{\"id\":1e400,\"result\":[\"\xEF\xBF\xBD\",1e400],\"error\":null}"},
      {R"({"method":"Test.Nothing","params":[1e400],"id":3})",
       R"({"id":3,"result":null,"error":"unknown method: Test.Nothing"})"},
  };
  // All cases share one stream, so a line that broke it would fail the echo that follows.
  for (const auto& [request, reply] : cases) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(s->Write(request + "\n").ok());
    auto line = lines.Next();
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(*line, reply);
    // The next call on the stream is answered too.
    ASSERT_TRUE(s->Write(EncodeRequest({"Test.Echo", "still here", 4})).ok());
    line = lines.Next();
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(*line, R"({"id":4,"result":"still here","error":null})");
  }
  EXPECT_EQ(log_.text().find("[ERR]"), std::string::npos) << log_.text();
}

TEST_F(RpcTest, LinesThatAreNoRequestCloseTheStream) {
  const std::pair<std::string, const char*> cases[] = {
      {"this is not json\n", "invalid request: [json.exception.parse_error.101]"},
      {"{\"method\":\"Test.Echo\",\"params\":[1]}\n", "invalid request: no number or text under"},
  };
  for (const auto& [bytes, logged] : cases) {
    // The bad line ends the stream, and each Start serves just one, so every case needs a new pair
    // of sessions. That is also why the log names stream 1 each time.
    Start({});
    auto s = RawStream();
    // A call already running still gets its reply before the stream closes.
    ASSERT_TRUE(s->Write(EncodeRequest({"Test.Wait", 0, 1})).ok());
    // The call must be running before the bad line is sent, or the test would not show that its
    // reply still arrives.
    gate_->AwaitWaiting(1);
    ASSERT_TRUE(s->Write(bytes).ok());
    gate_->Open();
    LineReader lines(s);
    auto reply = lines.Next();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, R"({"id":1,"result":{"waited":0},"error":null})");
    // The stream ends in order after the last reply, with no reply to the bad line.
    EXPECT_NE(lines.Next().error().As<EndOfData>(), nullptr);
    EXPECT_NE(log_.text().find("[ERR] rpc: stream 1: " + std::string(logged)), std::string::npos)
        << log_.text();
  }
}

TEST_F(RpcTest, OverlongLinesCloseTheStream) {
  RpcServer::Options options;
  options.max_line = 1000;
  Start(options);
  auto s = RawStream();
  // 200,000 bytes without a newline: the server has to give up on the length alone, as the line
  // never ends.
  ASSERT_TRUE(s->Write(std::string(200 * 1000, 'x')).ok());
  LineReader lines(s);
  EXPECT_NE(lines.Next().error().As<EndOfData>(), nullptr);
  EXPECT_NE(log_.text().find("[ERR] rpc: stream 1: line longer than 1000 bytes"), std::string::npos);
}

TEST_F(RpcTest, ClientFailsCallsWhenTheStreamEnds) {
  auto s = RawStream();
  std::unique_ptr<RpcClient> started = RpcClient::Start(s).value();
  RpcClient& client = *started;
  auto waiting = std::async(std::launch::async, [&] { return client.Call("Test.Wait", 1); });
  gate_->AwaitWaiting(1);
  client_session_->Close();
  // The gate is still closed, so the handler cannot have answered; the call returns because its
  // stream ended.
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  // Not a CallError, since no reply came from the server.
  EXPECT_EQ(r.error().As<CallError>(), nullptr);
  EXPECT_FALSE(client.Call("Test.Echo", 2).ok());
}

// A client that cannot start (its budget is used up, or the system refuses
// its reader thread) is an error value, takes no unit, and closes its
// stream; one that starts holds a unit until it goes.
TEST_F(RpcTest, AClientThatCannotStartIsAnErrorAndClosesItsStream) {
  // Declared before the clients, so it is still there when they are destroyed and give back their
  // units.
  TaskBudget budget(1, "clients");
  std::unique_ptr<RpcClient> first = RpcClient::Start(RawStream(), {.budget = &budget}).value();
  EXPECT_EQ(budget.used(), 1u);
  auto over = RawStream();
  base::Result<std::unique_ptr<RpcClient>> refused = RpcClient::Start(over, {.budget = &budget});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "too many clients (1)");
  // A refused Start still takes charge of the stream it was given, so the caller has nothing to
  // close.
  EXPECT_FALSE(over->Write("x").ok()) << "the stream is closed";
  // Destroying the client gives its unit back before the next line reads the count.
  first.reset();
  EXPECT_EQ(budget.used(), 0u);

  // Arms a single refusal, which the next client's reader thread runs into; the Start after that
  // succeeds.
  base::RefuseNextThreadStarts(1);
  auto unstarted = RawStream();
  refused = RpcClient::Start(unstarted, {.budget = &budget});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "cannot start a thread: refused for a test");
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_FALSE(unstarted->Write("x").ok()) << "the stream is closed";
  std::unique_ptr<RpcClient> again = RpcClient::Start(RawStream(), {.budget = &budget}).value();
  EXPECT_EQ(budget.used(), 1u);
}

TEST_F(RpcTest, ClientTimesOutAndIgnoresTheLateReply) {
  std::unique_ptr<RpcClient> started = RpcClient::Start(RawStream()).value();
  RpcClient& client = *started;
  // The gate stays closed, so the 20 ms are certain to run out.
  auto late = client.Call("Test.Wait", 1, After(std::chrono::milliseconds(20)));
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().As<Timeout>(), nullptr);
  gate_->Open();
  // The late reply to the first call may arrive ahead of this one's. It must be dropped by its id,
  // or this call would get {"waited":1} instead of 2.
  auto next = client.Call("Test.Echo", 2);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 2);
}

}  // namespace
}  // namespace mux
