// The gRPC server connection driven by nghttp2's client session in memory
// (h2_test_client.h): calls, framing cut anywhere, the status codes a
// client sees for faulty calls, cancellation, deadlines, replies from other
// threads, and the limits that hold against abusive clients.
#include "plugin/h2/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "plugin/h2/h2_test_client.h"

namespace plugin::h2 {
namespace {

using test::TestClient;
using namespace std::chrono_literals;

// The five-byte gRPC prefix, a flag byte and a big-endian length, goes before the message, so "x"
// becomes 6 bytes. Tests cut the result with substr to stop inside the prefix (fewer than 5 bytes
// kept) or inside the message.
std::string Framed(const std::string& m) { return FrameMessage(m); }

// A client that can receive no reply DATA until it opens its window.
TestClient::Options ZeroWindow() {
  // The zero holds back DATA alone: HTTP/2 flow control does not count HEADERS, so a status
  // without a message still reaches such a client. Tests open the window later with Settings(1 <<
  // 20).
  TestClient::Options o;
  o.initial_window = 0;
  return o;
}

// The size is chosen so that prefixes matter: a reply of 1 MiB takes 1,048,581 bytes with its
// prefix, so three take 3,145,743 and fit, while four take 4,194,324, which is 20 bytes over the
// bound.
ConnectionOptions FourMiBOfReplies() {
  ConnectionOptions o;
  o.max_reply_bytes = size_t{4} << 20;
  return o;
}

// The methods of the tests.
//   /t.T/Echo    unary: the request back
//   /t.T/Bytes   unary: as many bytes as the request's decimal text says
//   /t.T/Held    unary: the call is kept for the test to answer
//   /t.T/Stream  streaming: each message echoed, OK at the client's end
//   /t.T/Watch   as Stream, and the call is kept for the test to write to
class ConnectionTest : public ::testing::Test {
 protected:
  // The handlers capture the fixture and change its fields without a lock, so the connection has
  // to run them on the test's own thread, and must not outlive the fixture. Connections are locals
  // of the test bodies, which end first.
  void SetUp() override {
    auto methods = std::make_shared<Methods>();
    methods->AddUnary("/t.T/Echo", [this](std::string request, Call call) {
      ++unary_calls;
      call.Reply(request);
    });
    methods->AddUnary("/t.T/Bytes", [](std::string request, Call call) {
      // The request has to be decimal text, since std::stoul throws on anything else. "1048576"
      // gives a reply of 1 MiB.
      call.Reply(std::string(std::stoul(request), 'r'));
    });
    methods->AddUnary("/t.T/Held", [this](std::string request, Call call) {
      // Request and call are pushed together, so held_requests[i] belongs to held[i]. That holds
      // only while a test does not also use Watch, which adds to held alone.
      held_requests.push_back(std::move(request));
      held.push_back(call);
    });
    methods->AddStreaming("/t.T/Stream", [this](Call call) -> std::unique_ptr<StreamObserver> {
      return std::make_unique<Echoer>(call, *this);
    });
    methods->AddStreaming("/t.T/Watch", [this](Call call) -> std::unique_ptr<StreamObserver> {
      held.push_back(call);
      return std::make_unique<Echoer>(call, *this);
    });
    methods_ = methods;
  }

  // Sets its own wake callback over whatever the caller put in options.wake; the other options
  // pass through. Replies can come from other threads, so the callback takes the lock before it
  // counts and notifies.
  std::unique_ptr<Connection> Make(ConnectionOptions options = {}) {
    options.wake = [this] {
      const std::lock_guard lock(mu);
      ++wakes;
      cv.notify_all();
    };
    auto c = Connection::Create(methods_, std::chrono::steady_clock::now(), std::move(options));
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  // Keeps its own Call, through which it answers from inside the connection's callbacks, and a
  // reference to the fixture, where it records what it saw. The client's end of stream becomes an
  // OK finish; a cancellation is only counted.
  class Echoer final : public StreamObserver {
   public:
    Echoer(Call call, ConnectionTest& t) : call_(std::move(call)), t_(t) {}
    void OnMessage(std::string m) override {
      t_.stream_messages.push_back(m);
      // A refused write fails the test, so tests that send messages to this observer have to keep
      // their echoes below the reply bound.
      EXPECT_TRUE(call_.Write(m));
    }
    void OnHalfClose() override { call_.Finish(GrpcStatus::Ok()); }
    void OnCancel() override { ++t_.stream_cancels; }

   private:
    Call call_;
    ConnectionTest& t_;
  };

  std::shared_ptr<const Methods> methods_;
  int unary_calls = 0;
  // Calls stay usable here after their stream, or even the connection, has gone; the tests use
  // that to check that late answers are dropped.
  std::vector<Call> held;
  std::vector<std::string> held_requests;
  std::vector<std::string> stream_messages;
  int stream_cancels = 0;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, because threads that reply raise it. The fields above the mutex have no lock
  // and belong to the test's thread.
  int wakes = 0;
};

TEST_F(ConnectionTest, UnaryCallsAnsweredWhateverTheDataFrameSize) {
  auto server = Make();
  TestClient client(*server);
  // Messages of 0, 1, 100 bytes and 3 MiB, in frames of 1 byte, 7 bytes and
  // the usual 16 KiB.
  const std::string big(size_t{3} << 20, 'b');
  struct Case {
    std::string message;
    size_t frame;
  };
  // One-byte frames split the five-byte prefix itself. With 7-byte frames the first one carries
  // the prefix and two bytes of the message, and the 105 bytes take 15 frames. The last case needs
  // 70,005 frames for a single message.
  const std::vector<Case> cases = {{"", 1}, {"x", 1}, {std::string(100, 'm'), 1}, {std::string(100, 'm'), 7},
                                   {big, 16384}, {big.substr(0, 70000), 1}};
  std::vector<int32_t> ids;
  // The calls are all started before the one Pump, so requests of very different framing are open
  // on the same connection together and must not mix.
  for (const Case& c : cases) ids.push_back(client.Start("/t.T/Echo", Framed(c.message), c.frame));
  client.Pump();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& r = client.response(ids[i]);
    SCOPED_TRACE(i);
    EXPECT_EQ(r.headers.at(":status"), "200");
    EXPECT_EQ(r.headers.at("content-type"), "application/grpc");
    EXPECT_FALSE(r.trailers_only());
    EXPECT_TRUE(r.status().ok()) << r.status().message;
    const auto messages = r.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], cases[i].message);
  }
  EXPECT_EQ(unary_calls, static_cast<int>(cases.size()));
  // The counters have to come back to zero once the calls are over; a remainder would mean bytes
  // or streams that are never given back and slowly use up the limits.
  EXPECT_EQ(server->counters().held_reply_bytes, 0u);
  EXPECT_EQ(server->counters().buffered_request_bytes, 0u);
  EXPECT_EQ(server->counters().open_streams, 0u);
}

TEST_F(ConnectionTest, FaultyCallsGetTheStatusAClientExpects) {
  auto server = Make();
  TestClient client(*server);
  // The explicit length 5 is needed because the literal starts with a zero byte and would
  // otherwise give an empty string. The flag is 0 and the length is 0x00500005, or 5,242,885.
  const std::string five_mib_prefix = std::string("\0\x00\x50\x00\x05", 5);  // 5 MiB + 5
  std::string compressed = Framed("abc");
  // Only the flag byte changes; the payload stays plain and no grpc-encoding is sent, so the flag
  // alone must lead to the refusal.
  compressed[0] = 1;
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::map<std::string, std::string> headers;
    StatusCode want;
  };
  // Framed("abcdef") is 11 bytes: the first 8 hold the prefix and three of six message bytes, the
  // first 3 end inside the prefix. "10x" has no valid unit, while "0n" is well formed and has
  // already run out on arrival, hence the different codes.
  const std::vector<Case> cases = {
      {"unknown method", "/t.T/Nope", Framed("x"), {}, StatusCode::kUnimplemented},
      {"unknown service", "/other.S/Echo", Framed("x"), {}, StatusCode::kUnimplemented},
      {"compressed flag", "/t.T/Echo", compressed, {}, StatusCode::kUnimplemented},
      {"gzip encoding", "/t.T/Echo", Framed("x"), {{"grpc-encoding", "gzip"}}, StatusCode::kUnimplemented},
      {"5 MiB message", "/t.T/Echo", five_mib_prefix + std::string((size_t{5} << 20) + 5, 'z'), {},
       StatusCode::kResourceExhausted},
      {"two messages on a unary call", "/t.T/Echo", Framed("a") + Framed("b"), {}, StatusCode::kInternal},
      {"truncated message", "/t.T/Echo", Framed("abcdef").substr(0, 8), {}, StatusCode::kInternal},
      {"truncated prefix", "/t.T/Echo", Framed("abcdef").substr(0, 3), {}, StatusCode::kInternal},
      {"no message", "/t.T/Echo", "", {}, StatusCode::kInternal},
      {"invalid flags", "/t.T/Echo", std::string("\x07\0\0\0\0", 5), {}, StatusCode::kInternal},
      {"malformed grpc-timeout", "/t.T/Echo", Framed("x"), {{"grpc-timeout", "10x"}}, StatusCode::kInternal},
      {"expired grpc-timeout", "/t.T/Echo", Framed("x"), {{"grpc-timeout", "0n"}},
       StatusCode::kDeadlineExceeded},
  };
  std::vector<int32_t> ids;
  // Each request also ends its stream. Without that end, a truncated or absent message would look
  // like one still on its way, and the call would stay open.
  for (const Case& c : cases) ids.push_back(client.Start(c.path, c.body, 16384, true, c.headers));
  client.Pump();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& r = client.response(ids[i]);
    EXPECT_TRUE(r.closed);
    // The refusal comes as one header block with HTTP status 200 and the error in grpc-status: for
    // gRPC the HTTP status tells nothing about the call's result.
    EXPECT_TRUE(r.trailers_only());
    EXPECT_EQ(r.headers.at(":status"), "200");
    EXPECT_EQ(r.status().code, cases[i].want) << r.status().message;
    EXPECT_FALSE(r.status().message.empty());
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_EQ(unary_calls, 0);
  // The refused 5 MiB request was never held: its call ended at the prefix.
  EXPECT_EQ(server->counters().buffered_request_bytes, 0u);
  EXPECT_EQ(server->counters().open_streams, 0u);
  // These faults belong to single calls. The connection itself must report no error, or one bad
  // request would end the other calls sharing it.
  EXPECT_TRUE(client.server_error.empty()) << client.server_error;
}

TEST_F(ConnectionTest, RequestsThatAreNotGrpcAreRefusedOverHttp) {
  auto server = Make();
  TestClient client(*server);
  const int32_t text = client.Start("/t.T/Echo", Framed("x"), 16384, true, {{"content-type", "text/plain"}});
  const int32_t none = client.Start("/t.T/Echo", Framed("x"), 16384, true, {{"content-type", ""}});
  const int32_t get = client.Start("/t.T/Echo", "", 16384, true, {{":method", "GET"}});
  const int32_t suffixed =
      client.Start("/t.T/Echo", Framed("x"), 16384, true, {{"content-type", "application/grpc+proto"}});
  client.Pump();
  // A caller that does not speak gRPC would not look at grpc-status, so these refusals use HTTP
  // codes: 415 for the content type, 405 for the method. The "+proto" suffix is a valid gRPC
  // content type, and that request is the one that reaches the handler.
  EXPECT_EQ(client.response(text).headers.at(":status"), "415");
  EXPECT_EQ(client.response(none).headers.at(":status"), "415");
  EXPECT_EQ(client.response(get).headers.at(":status"), "405");
  EXPECT_TRUE(client.response(suffixed).status().ok());
  EXPECT_EQ(unary_calls, 1);
}

TEST_F(ConnectionTest, StatusMessagesArePercentEncoded) {
  auto server = Make();
  TestClient client(*server);
  const int32_t id = client.Start("/t.T/Held", Framed("q"));
  client.Pump();
  ASSERT_EQ(held.size(), 1u);
  held[0].Finish({StatusCode::kInvalidArgument, "50% off\r\n\xC3\xA9t\xC3\xA9"});
  client.Pump();
  const auto& r = client.response(id);
  // The percent sign is escaped too, as %25, or decoding would be ambiguous. CR and LF may not
  // stand in a header value, and the UTF-8 bytes C3 A9 go out one by one; spaces and printable
  // ASCII stay as they are. The client decodes this back to the original text.
  EXPECT_EQ(r.headers.at("grpc-message"), "50%25 off%0D%0A%C3%A9t%C3%A9");
  EXPECT_EQ(r.status().message, "50% off\r\n\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(r.status().code, StatusCode::kInvalidArgument);
}

TEST_F(ConnectionTest, RepliesFromAnotherThreadWakeTheOwner) {
  auto server = Make();
  TestClient client(*server);
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(client.Start("/t.T/Held", Framed("req" + std::to_string(i))));
  client.Pump();
  ASSERT_EQ(held.size(), 8u);
  // Read without the lock, which is possible only because no replying thread has been started yet.
  const int wakes_before = wakes;
  // Each call answered by a thread of its own, all at once.
  std::vector<std::thread> threads;
  for (size_t i = 0; i < held.size(); ++i) {
    // Call and request are captured by value, so the threads share nothing of the fixture's
    // vectors and meet only in the connection's hand-off.
    auto t = base::StartThread([call = held[i], request = held_requests[i]] { call.Reply("re:" + request); });
    ASSERT_TRUE(t.ok());
    threads.push_back(std::move(t).value());
  }
  for (auto& t : threads) t.join();
  {
    std::unique_lock lock(mu);
    // The threads have already been joined, so the notification may have passed; wait_for checks
    // the count first and does not miss it. One more wake is enough, since several replies may be
    // covered by the same one.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return wakes > wakes_before; }));
  }
  // The replying threads only queue their answers. The owner, here the test's thread, has to run
  // the connection for them to go out.
  client.Pump();
  for (int i = 0; i < 8; ++i) {
    const auto& r = client.response(ids[i]);
    EXPECT_TRUE(r.status().ok());
    ASSERT_EQ(r.messages().size(), 1u);
    EXPECT_EQ(r.messages()[0], "re:req" + std::to_string(i));
  }
  // A second answer to a finished call goes nowhere.
  held[0].Reply("again");
  client.Pump();
  EXPECT_EQ(client.response(ids[0]).messages().size(), 1u);
}

TEST_F(ConnectionTest, StreamingCallsCarryMessagesBothWays) {
  auto server = Make();
  TestClient client(*server);
  // Framed("two") is 8 bytes, and its first 4 end inside the length field. "one" must be delivered
  // and echoed at once while that partial prefix waits for the second Send.
  const int32_t id = client.Start("/t.T/Stream", Framed("one") + Framed("two").substr(0, 4), 3, false);
  client.Pump();
  EXPECT_EQ(stream_messages, (std::vector<std::string>{"one"}));
  EXPECT_EQ(client.response(id).messages(), (std::vector<std::string>{"one"}));
  client.Send(id, Framed("two").substr(4) + Framed("three"), true);
  client.Pump();
  const auto& r = client.response(id);
  EXPECT_EQ(r.messages(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(r.status().ok());
  // A stream that ends normally gets OnHalfClose and no OnCancel.
  EXPECT_EQ(stream_cancels, 0);
}

TEST_F(ConnectionTest, ClientResetCancelsTheCall) {
  auto server = Make();
  TestClient client(*server);
  // A unary request reset in the middle of its message, a held call reset
  // while its handler works, and a stream reset while open.
  const int32_t mid = client.Start("/t.T/Echo", Framed("abcdefgh").substr(0, 7), 1, false);
  const int32_t held_id = client.Start("/t.T/Held", Framed("h"));
  const int32_t stream = client.Start("/t.T/Stream", Framed("s"), 16384, false);
  client.Pump();
  // The bytes come from the unfinished Echo request: 7 of its 13 were sent, the prefix and two of
  // the message.
  EXPECT_GT(server->counters().buffered_request_bytes, 0u);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(held[0].cancelled());
  client.Reset(mid);
  client.Reset(held_id);
  client.Reset(stream);
  client.Pump();
  EXPECT_TRUE(held[0].cancelled());
  EXPECT_EQ(held[0].cancellation(), StatusCode::kCancelled);
  // Only the stream has an observer to tell, so the count is 1 for three resets. The held unary
  // call learns of it through its Call, and the Echo handler never ran because its message was not
  // complete.
  EXPECT_EQ(stream_cancels, 1);
  EXPECT_EQ(unary_calls, 0);
  EXPECT_EQ(server->counters().open_streams, 0u);
  EXPECT_EQ(server->counters().buffered_request_bytes, 0u);
  // Late answers and writes are dropped.
  held[0].Reply("late");
  client.Pump();
  EXPECT_EQ(server->counters().held_reply_bytes, 0u);
  EXPECT_TRUE(client.response(held_id).data.empty());
}

TEST_F(ConnectionTest, DeadlinesAreReportedAndExpireOnTheOwnersClock) {
  auto server = Make();
  TestClient client(*server);
  struct Case {
    std::string timeout;
    std::chrono::nanoseconds want;
  };
  // The case of the unit counts: "m" is milliseconds and "M" minutes. Eight digits are the most
  // the gRPC format allows, so "99999999n" is the longest value in nanoseconds, just under 100 ms.
  const std::vector<Case> cases = {{"2S", 2s}, {"1500m", 1500ms}, {"3M", 3min}, {"1H", 1h}, {"250000u", 250ms},
                                   {"99999999n", 99999999ns}};
  std::vector<int32_t> ids;
  for (const Case& c : cases) ids.push_back(client.Start("/t.T/Held", Framed("d"), 16384, true, {{"grpc-timeout", c.timeout}}));
  client.Start("/t.T/Held", Framed("n"));  // no deadline
  client.Pump();
  ASSERT_EQ(held.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(held[i].deadline()) << cases[i].timeout;
    // Exact equality is possible because deadlines are counted from the time the owner passes in,
    // here client.now, and not from a clock the connection reads itself.
    EXPECT_EQ(*held[i].deadline() - client.now, cases[i].want) << cases[i].timeout;
  }
  EXPECT_FALSE(held.back().deadline());
  // The timer is the earliest deadline among the open calls, here the one just under 100 ms.
  EXPECT_EQ(server->NextTimer(), client.now + 99999999ns);

  // 2.5 s later: the calls of up to two seconds have expired.
  server->OnTimer(client.now + 2500ms);
  client.Pump();
  for (size_t i = 0; i < cases.size(); ++i) {
    // Four calls expire (2 s, 1.5 s, 250 ms and just under 100 ms); those of 3 minutes and 1 hour
    // stay. For a call that is not cancelled, cancellation() gives kOk.
    const bool expired = cases[i].want <= 2s;
    SCOPED_TRACE(cases[i].timeout);
    EXPECT_EQ(held[i].cancellation(), expired ? StatusCode::kDeadlineExceeded : StatusCode::kOk);
    EXPECT_EQ(client.response(ids[i]).closed, expired);
    if (expired) {
      EXPECT_EQ(client.response(ids[i]).status().code, StatusCode::kDeadlineExceeded);
    }
  }
  // Expired calls must leave the timer, or the owner would keep waking for a deadline in the past.
  // The nearest one left is 3 minutes.
  EXPECT_EQ(server->NextTimer(), client.now + 3min);
  // An answer after the deadline is dropped; one before it arrives.
  held[0].Reply("late");
  held[2].Reply("in time");
  client.Pump();
  EXPECT_EQ(client.response(ids[0]).status().code, StatusCode::kDeadlineExceeded);
  EXPECT_EQ(client.response(ids[2]).messages(), (std::vector<std::string>{"in time"}));
}

TEST_F(ConnectionTest, StreamsBeyondTheCapAreRefusedBeforeTheClientAcknowledgesSettings) {
  auto server = Make();
  TestClient client(*server);
  std::vector<int32_t> ids;
  // The client does not yet know the server's stream cap and so does not hold itself back: the
  // server has to enforce it alone.
  for (int i = 0; i < 150; ++i) ids.push_back(client.Start("/t.T/Held", Framed("x")));
  // Everything reaches the server before the client has read its SETTINGS.
  ASSERT_TRUE(client.SendOnly());
  EXPECT_EQ(held.size(), 100u);
  EXPECT_LE(server->counters().open_streams, 100u);
  client.Pump();
  int refused = 0;
  for (int32_t id : ids) {
    const auto& r = client.response(id);
    if (r.closed) {
      // REFUSED_STREAM tells the client that the request was not processed, so it can be sent
      // again without running twice.
      EXPECT_EQ(r.close_error, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
      ++refused;
    }
  }
  EXPECT_EQ(refused, 50);
  // The connection still serves: one held call answered makes room.
  held[0].Reply("ok");
  const int32_t after = client.Start("/t.T/Echo", Framed("after"));
  client.Pump();
  EXPECT_TRUE(client.response(after).status().ok());
}

// Opens a stream with part of a message and resets it, over and over, until the server gives up.
// The checks are that a GOAWAY comes, and that ended streams leave nothing behind until then.
TEST_F(ConnectionTest, RapidResetsEndTheConnectionWithBoundedState) {
  auto server = Make();
  TestClient client(*server);
  client.Pump();
  size_t most_streams = 0;
  size_t most_request_bytes = 0;
  int opened = 0;
  for (int i = 0; i < 5000 && !client.goaway && server->WantsRead(); ++i) {
    // Six bytes are the prefix and one byte of the message, so each stream makes the server buffer
    // something that the reset must free.
    const int32_t id = client.Start("/t.T/Echo", Framed("partial").substr(0, 6), 16384, false);
    if (id <= 0) break;
    ++opened;
    // The request is sent before the reset is queued, so that the server really sees a stream open
    // and then close.
    client.SendOnly();
    client.Reset(id);
    client.SendOnly();
    most_streams = std::max(most_streams, server->counters().open_streams);
    most_request_bytes = std::max(most_request_bytes, server->counters().buffered_request_bytes);
    // The client reads only now and then, which is how it learns of a GOAWAY; the 5000 rounds are
    // just a limit for the loop.
    if (i % 100 == 0) client.Pump();
  }
  client.Pump();
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_error, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_GE(opened, 1000);  // the burst nghttp2 allows
  EXPECT_LT(opened, 5000);
  // One stream and 6 bytes are what a single unfinished call takes, so nothing has added up over
  // the rounds.
  EXPECT_LE(most_streams, 1u);
  EXPECT_LE(most_request_bytes, 6u);
  EXPECT_EQ(unary_calls, 0);
}

TEST_F(ConnectionTest, SlowReaderHoldsRepliesWithinTheBound) {
  const ConnectionOptions options = FourMiBOfReplies();
  auto server = Make(options);
  // The client's window is zero: no reply DATA can be sent.
  TestClient client(*server, ZeroWindow());
  std::vector<int32_t> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(client.Start("/t.T/Bytes", Framed(std::to_string(1 << 20))));
    // Pumping after each call lets the bound be checked as every reply is added, and not only at
    // the end.
    client.Pump();
    EXPECT_LE(server->counters().held_reply_bytes, options.max_reply_bytes);
  }
  // Four replies of 1 MiB (and their prefixes) do not all fit: three are
  // held, the rest end with RESOURCE_EXHAUSTED at once.
  int exhausted = 0;
  for (int32_t id : ids) {
    const auto& r = client.response(id);
    if (r.closed) {
      EXPECT_EQ(r.status().code, StatusCode::kResourceExhausted);
      ++exhausted;
    }
  }
  EXPECT_EQ(exhausted, 7);
  EXPECT_GT(server->counters().held_reply_bytes, size_t{3} << 20);
  // With so little of the bound left the connection asks its owner to stop reading, which pushes
  // back on a client that does not take its replies.
  EXPECT_FALSE(server->WantsRead());
  // The client opens its window and reads: the held replies arrive whole.
  client.Settings(1 << 20);
  // A changed initial window also applies to streams already open, so the held replies start to
  // move. Each is 5 bytes longer than the new window of 1 MiB, so the client must also grant more
  // while it reads.
  client.Pump();
  int whole = 0;
  for (int32_t id : ids) {
    const auto& r = client.response(id);
    if (r.status().ok()) {
      ASSERT_EQ(r.messages().size(), 1u);
      EXPECT_EQ(r.messages()[0].size(), size_t{1} << 20);
      ++whole;
    }
  }
  EXPECT_EQ(whole, 3);
  EXPECT_EQ(server->counters().held_reply_bytes, 0u);
  EXPECT_TRUE(server->WantsRead());
}

TEST_F(ConnectionTest, ConnectionsShareTheServersReplyBudget) {
  ConnectionOptions options;
  // Both connections copy the same pointer, so their held replies count against one budget of 4
  // MiB.
  options.shared_replies = std::make_shared<ReplyBudget>(size_t{4} << 20);
  auto first = Make(options);
  auto second = Make(options);
  TestClient reader1(*first, ZeroWindow());
  TestClient reader2(*second, ZeroWindow());
  // Three replies of 1 MiB held for the first client: the second's own
  // bound (16 MiB) is far, the server's is reached.
  for (int i = 0; i < 3; ++i) reader1.Start("/t.T/Bytes", Framed(std::to_string(1 << 20)));
  reader1.Pump();
  EXPECT_EQ(options.shared_replies->held(), first->counters().held_reply_bytes);
  EXPECT_FALSE(second->WantsRead());
  // WantsRead() is only advice to the owner: bytes handed over anyway are still processed. This
  // call reaches its handler and then finds no room for a fourth reply of 1 MiB, although its own
  // connection holds nothing.
  const int32_t refused = reader2.Start("/t.T/Bytes", Framed(std::to_string(1 << 20)));
  reader2.Pump();
  EXPECT_EQ(reader2.response(refused).status().code, StatusCode::kResourceExhausted);
  // Once the first client reads, the second is served.
  reader1.Settings(1 << 20);
  reader1.Pump();
  // Sending the replies returns their bytes to the shared budget, and that alone makes the second
  // connection willing to read again.
  EXPECT_EQ(options.shared_replies->held(), 0u);
  EXPECT_TRUE(second->WantsRead());
  reader2.Settings(1 << 20);
  const int32_t served = reader2.Start("/t.T/Bytes", Framed("5"));
  reader2.Pump();
  EXPECT_EQ(reader2.response(served).status().code, StatusCode::kOk);
}

TEST_F(ConnectionTest, StreamWritesAreRefusedAtTheBoundUntilTheClientReads) {
  const ConnectionOptions options = FourMiBOfReplies();
  auto server = Make(options);
  TestClient client(*server, ZeroWindow());
  // The stream opens without a message and stays open, so what the connection holds comes only
  // from the test's own writes.
  const int32_t id = client.Start("/t.T/Watch", "", 16384, false);
  client.Pump();
  ASSERT_EQ(held.size(), 1u);
  const std::string mib(size_t{1} << 20, 'w');
  int written = 0;
  while (written < 10 && held[0].Write(mib)) ++written;
  // Three of 1 MiB and their prefixes fit in 4 MiB; the fourth does not.
  EXPECT_EQ(written, 3);
  // The writes above were accepted or refused before this Pump, so the bound already applies while
  // messages wait in the hand-off.
  client.Pump();
  EXPECT_LE(server->counters().held_reply_bytes, options.max_reply_bytes);
  client.Settings(1 << 20);
  client.Pump();
  EXPECT_EQ(server->counters().held_reply_bytes, 0u);
  // A refused write leaves the call open, unlike a unary reply that does not fit, which ends its
  // call. The refused message was not kept, so the client sees three large ones and "more".
  EXPECT_TRUE(held[0].Write("more"));
  held[0].Finish(GrpcStatus::Ok());
  client.Pump();
  const auto messages = client.response(id).messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2], mib);
  EXPECT_EQ(messages[3], "more");
  EXPECT_TRUE(client.response(id).status().ok());
}

TEST_F(ConnectionTest, PartialRequestsAreBoundedPerConnection) {
  ConnectionOptions options;
  options.max_request_bytes = 100000;
  auto server = Make(options);
  TestClient client(*server);
  // Messages announced as 1 MiB, each sent 40,000 bytes of: the third passes
  // the bound.
  const std::string prefix = Framed(std::string(1 << 20, 'p')).substr(0, 5);
  // The bound counts bytes received, not announced: by announced length even the first message
  // would exceed 100,000. Two calls hold about 80,000 bytes, and the third would bring them to
  // about 120,000, so it alone is ended.
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(client.Start("/t.T/Echo", prefix + std::string(40000, 'p'), 16384, false));
    client.Pump();
  }
  EXPECT_LE(server->counters().buffered_request_bytes, options.max_request_bytes);
  EXPECT_FALSE(client.response(ids[0]).closed);
  EXPECT_FALSE(client.response(ids[1]).closed);
  EXPECT_EQ(client.response(ids[2]).status().code, StatusCode::kResourceExhausted);
}

TEST_F(ConnectionTest, KeepalivePingsAreAnsweredAndFloodsEndTheConnection) {
  {
    auto server = Make();
    TestClient client(*server);
    // A keepalive every 10 s, for a long time.
    for (int i = 0; i < 200; ++i) {
      client.Ping();
      client.Pump();
      // Moves the test's clock without sleeping, so the PINGs count as 10 s apart.
      client.now += 10s;
    }
    EXPECT_EQ(client.ping_acks, 200);
    EXPECT_FALSE(client.goaway);
  }
  {
    // A burst up to the limit is answered.
    ConnectionOptions options;
    auto server = Make(options);
    TestClient client(*server);
    for (uint32_t i = 0; i < options.ping_burst; ++i) client.Ping();
    client.Pump();
    EXPECT_EQ(client.ping_acks, static_cast<int>(options.ping_burst));
    EXPECT_FALSE(client.goaway);
  }
  {
    // A flood ends the connection; the acknowledgements still queued are
    // not sent.
    ConnectionOptions options;
    auto server = Make(options);
    TestClient client(*server);
    for (int i = 0; i < 1000; ++i) client.Ping();
    client.Pump();
    EXPECT_TRUE(client.goaway);
    EXPECT_EQ(client.goaway_error, static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_LE(client.ping_acks, static_cast<int>(options.ping_burst) + 1);
    EXPECT_TRUE(server->Done());
  }
  {
    // A PING after every call's reply, at once and many times over the
    // burst (a client measuring a busy connection), is answered each time.
    ConnectionOptions options;
    auto server = Make(options);
    TestClient client(*server);
    // The clock does not move in this block, so elapsed time cannot restore the allowance. What
    // lets six times the burst through is the reply sent between one PING and the next.
    const int calls = static_cast<int>(options.ping_burst) * 6;
    for (int i = 0; i < calls; ++i) {
      const int32_t id = client.Start("/t.T/Echo", FrameMessage("x"));
      client.Pump();
      ASSERT_TRUE(client.response(id).status().ok());
      client.Ping();
      client.Pump();
    }
    EXPECT_EQ(client.ping_acks, calls);
    EXPECT_FALSE(client.goaway);
  }
  {
    // Replies do not lift the flood limit for the PINGs that follow them
    // with nothing sent in between.
    ConnectionOptions options;
    auto server = Make(options);
    TestClient client(*server);
    const int32_t id = client.Start("/t.T/Echo", FrameMessage("x"));
    client.Pump();
    ASSERT_TRUE(client.response(id).status().ok());
    // The single reply before these PINGs may renew the allowance once, but must not switch the
    // limit off.
    for (int i = 0; i < 1000; ++i) client.Ping();
    client.Pump();
    EXPECT_TRUE(client.goaway);
    EXPECT_EQ(client.goaway_error, static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_LE(client.ping_acks, static_cast<int>(options.ping_burst) + 1);
  }
}

TEST_F(ConnectionTest, GoawayLetsOpenCallsFinish) {
  auto server = Make();
  TestClient client(*server);
  const int32_t id = client.Start("/t.T/Held", Framed("h"));
  client.Pump();
  ASSERT_EQ(held.size(), 1u);
  server->Shutdown();
  client.Pump();
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_error, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  // The GOAWAY names the last stream the server took on, so the client knows that this call will
  // still be answered and that later ones would not be.
  EXPECT_EQ(client.goaway_last_stream, id);
  // The connection is done only after the open call has been answered, which the checks after the
  // reply confirm.
  EXPECT_FALSE(server->Done());
  held[0].Reply("bye");
  client.Pump();
  EXPECT_EQ(client.response(id).messages(), (std::vector<std::string>{"bye"}));
  EXPECT_TRUE(server->Done());
  EXPECT_FALSE(server->WantsRead());
}

TEST_F(ConnectionTest, AClientThatSendsNoSettingsInTimeIsDropped) {
  const auto made = std::chrono::steady_clock::now();
  // Created directly and not through Make(), so that the test knows the exact start time the setup
  // deadline is counted from. No client is attached, so no SETTINGS ever come.
  auto silent = Connection::Create(methods_, made).value();
  EXPECT_EQ(silent->NextTimer(), made + ConnectionOptions().setup_timeout);
  // One millisecond early nothing happens; at the exact deadline the connection ends, so the limit
  // includes its own instant.
  silent->OnTimer(made + ConnectionOptions().setup_timeout - 1ms);
  EXPECT_FALSE(silent->Done());
  silent->OnTimer(made + ConnectionOptions().setup_timeout);
  EXPECT_TRUE(silent->Done());
  EXPECT_FALSE(silent->WantsRead());

  // One whose SETTINGS came has no setup deadline left.
  auto server = Make();
  TestClient client(*server);
  client.Pump();
  // No timer at all is left, since no call with a deadline is open either; an idle client is not
  // dropped even an hour later.
  EXPECT_FALSE(server->NextTimer());
  server->OnTimer(client.now + 1h);
  EXPECT_FALSE(server->Done());
}

TEST_F(ConnectionTest, GarbageEndsTheConnection) {
  auto server = Make();
  const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // An HTTP/2 connection has to begin with a fixed client preface, and an HTTP/1.1 request does
  // not match it. Receive reports the error to the owner, and the connection does not go on.
  const base::Status st = server->Receive({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()},
                                          std::chrono::steady_clock::now());
  EXPECT_FALSE(st.ok());
  (void)server->PendingOutput();
  EXPECT_TRUE(server->Done());
}

TEST_F(ConnectionTest, DestroyingTheConnectionCancelsItsCalls) {
  auto server = Make();
  TestClient client(*server);
  client.Start("/t.T/Held", Framed("h"));
  client.Start("/t.T/Stream", Framed("s"), 16384, false);
  client.Pump();
  ASSERT_EQ(held.size(), 1u);
  // Destruction has to tell both kinds of call: the held unary one through its Call, the stream
  // through OnCancel, which still writes to the fixture. The Call kept by the test outlives the
  // connection, and answering it must do no harm.
  server.reset();
  EXPECT_TRUE(held[0].cancelled());
  EXPECT_EQ(stream_cancels, 1);
  held[0].Reply("nobody");  // the queue is closed: dropped
}

}  // namespace
}  // namespace plugin::h2
