// The libcurl sender against the StatusCake stand-in, over loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/curl_sender.h"
#include "apiclient/errors.h"
#include "apiclient/tests.h"
#include "base/cancel.h"
#include "loopback_listener.h"
#include "platform/platform.h"
#include "standin.h"

namespace apiclient {
namespace {

// The record (inside a TEST body, "Test" names the fixture base).
using Record = ::apiclient::Test;

using nlohmann::json;
using testing::StandIn;

// Each character adds six bits, and a byte is written as soon as eight are pending. "TWE=" gives
// T=19 (6 bits), then W=22 (12 bits: 1238 >> 4 is 77, "M", 4 bits left), then E=4 (10 bits: the
// next byte is 97, "a", 2 bits left). Decoding ends at the first character outside the alphabet,
// which is how "=" padding is handled; malformed input yields a shortened result, not an error.
std::string base64Decode(const std::string& in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0, value = 0;
  for (char c : in) {
    size_t i = kAlphabet.find(c);
    if (i == std::string::npos) break;
    value = (value << 6) | static_cast<int>(i);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The mask drops the higher bits, which belong to bytes already written.
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

class ApiCurlSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    START_STANDIN_OR_SKIP(standin_);
    sender_ = NewDefaultHTTPClient();
    auto c = NewWithSender(Auth{StandIn::kUsername, StandIn::kApikey}, sender_,
                           standin_.baseURL());
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use client_
    // without a null check.
    ASSERT_TRUE(c.ok());
    client_ = c.value();
  }

  Record sampleTest() {
    Record t;
    // The name holds characters that mean something in form encoding or in JSON ("&", the comma,
    // quotes, spaces), and the address holds "?", "&" and "=". A missed escape would corrupt a
    // neighbouring field. TestID is left unset, which makes Update create a test.
    t.WebsiteName = "Shop & Co, \"main\"";
    t.WebsiteURL = "https://shop.example.com/?a=1&b=2";
    t.TestType = "HTTP";
    t.CheckRate = 300;
    t.Confirmation = 2;
    t.TriggerRate = 3;
    t.ContactGroup = {"10", "20"};
    t.NodeLocations = {"EU1", "US2"};
    t.StatusCodes = "200,301";
    t.CustomHeader = R"({"X-Probe":"1"})";
    return t;
  }

  // Declared first and therefore destroyed last, after the client and the sender have let go of
  // their connections to it.
  StandIn standin_;
  std::shared_ptr<httpClient> sender_;
  std::shared_ptr<Client> client_;
};

TEST_F(ApiCurlSenderTest, RequestsOnTheWire) {
  Record t = sampleTest();
  auto created = client_->Tests().Update(t);
  ASSERT_TRUE(created.ok()) << created.error().message();
  // The number comes from the reply to the create; the later steps and the expected queries are
  // built on it.
  const int32_t id = created->TestID;
  EXPECT_GT(id, 0);
  auto read = client_->Tests().Detail(id);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->WebsiteName, t.WebsiteName);
  EXPECT_EQ(read->WebsiteURL, t.WebsiteURL);
  EXPECT_EQ(read->ContactGroup, t.ContactGroup);
  EXPECT_EQ(read->NodeLocations, t.NodeLocations);
  EXPECT_EQ(read->StatusCodes, "200,301");
  EXPECT_EQ(read->Confirmation, 2);
  EXPECT_EQ(read->TriggerRate, 3);
  FormValues filter;
  filter.Set("WebsiteName", t.WebsiteName);
  TestList list = client_->Tests().AllWithFilter(&filter);
  ASSERT_FALSE(list.error) << list.error->message();
  // The list being exactly one long shows that the filter reached the service in readable form, in
  // spite of the escaped characters in the name.
  ASSERT_EQ(list.tests.size(), 1u);
  EXPECT_EQ(list.tests[0].TestID, id);
  ASSERT_TRUE(client_->Tests().Delete(id).ok());

  json reqs = standin_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::string idText = std::to_string(id);
  struct Want {
    std::string method, path;
    json query;
  };
  // A null query means that the URL had no "?" at all, as for the PUT; an empty string would mean
  // a bare "?".
  const std::vector<Want> want = {
      {"PUT", "/API/Tests/Update", nullptr},
      {"GET", "/API/Tests/Details", "TestID=" + idText},
      {"GET", "/API/Tests", "WebsiteName=Shop+%26+Co%2C+%22main%22"},
      {"DELETE", "/API/Tests/Details", "TestID=" + idText},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const json& r = reqs[i];
    EXPECT_EQ(r["method"], want[i].method) << i;
    EXPECT_EQ(r["path"], want[i].path) << i;
    EXPECT_EQ(r["query"], want[i].query) << i;
    EXPECT_EQ(r["httpVersion"], "1.1") << i;
    EXPECT_EQ(r["headers"]["username"], StandIn::kUsername) << i;
    EXPECT_EQ(r["headers"]["api"], StandIn::kApikey) << i;
    // libcurl can add "Expect: 100-continue" to an upload by itself and then wait for an interim
    // reply, and it uses chunked encoding when it does not know the length. Neither header may
    // appear: the body goes out at once with a declared length.
    EXPECT_FALSE(r["headers"].contains("expect")) << i;
    EXPECT_FALSE(r["headers"].contains("transfer-encoding")) << i;
  }
  const json& put = reqs[0];
  const std::string body = ToURLValues(t).Encode();
  // The body is compared through its base64 copy, which keeps the exact bytes.
  EXPECT_EQ(base64Decode(put["bodyBase64"]), body);
  EXPECT_EQ(put["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(put["headers"]["content-length"], std::to_string(body.size()));
  // Starts at 1 because request 0 is the PUT, the one request here with a body and a content type.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(reqs[i]["body"], "") << i;
    EXPECT_FALSE(reqs[i]["headers"].contains("content-type")) << i;
  }
}

TEST_F(ApiCurlSenderTest, ExactBodyBytesAndEmptyBodies) {
  std::string bytes;
  // The first byte is NUL, so a sender that treated the body as a C string would send nothing. All
  // 256 byte values go in, and 200000 more bytes make 200256 in total, so the sender also has to
  // continue after a partial write.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += std::string(200000, 'z');  // beyond one socket write
  HttpRequest r{"PUT", standin_.baseURL() + "/Tests/Update", {{"X-Test", "1"}}, bytes};
  ASSERT_TRUE(sender_->Do(r).ok());
  // An empty string is a body of length zero, unlike nullopt. It must be announced with
  // "Content-Length: 0", or a server could wait for a body or reject the PUT.
  HttpRequest empty{"PUT", standin_.baseURL() + "/Tests/Update", {}, std::string()};
  ASSERT_TRUE(sender_->Do(empty).ok());
  ASSERT_TRUE(client_->put("/Tests/Update", nullptr).ok());
  json reqs = standin_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(base64Decode(reqs[0]["bodyBase64"]), bytes);
  EXPECT_EQ(reqs[0]["headers"]["x-test"], "1");
  // libcurl adds a form content type to some uploads by default. The sender must suppress that,
  // and the client supplies the header itself, as the third request shows.
  EXPECT_FALSE(reqs[0]["headers"].contains("content-type"));  // none unless asked for
  EXPECT_EQ(reqs[1]["headers"]["content-length"], "0");
  EXPECT_EQ(reqs[2]["headers"]["content-length"], "0");
  EXPECT_EQ(reqs[2]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[2]["query"], nullptr);
}

TEST_F(ApiCurlSenderTest, QueriesArriveAsBuilt) {
  FormValues empty;
  ASSERT_TRUE(client_->get("/Tests", &empty).ok());
  FormValues q;
  q.Set("TestID", "-5");
  // The number is negative, so the reply is a 404 and the call fails, yet the request still went
  // out and is checked below with its "-5" intact.
  ASSERT_FALSE(client_->get("/Tests/Details", &q).ok());  // no such test: 404
  json reqs = standin_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["url"], "/API/Tests?");
  EXPECT_EQ(reqs[0]["query"], "");
  EXPECT_EQ(reqs[1]["url"], "/API/Tests/Details?TestID=-5");
}

TEST_F(ApiCurlSenderTest, StatusTexts) {
  // Uses origin(), outside the API path, and the bare sender. For the sender a 404 is a reply like
  // others and the result is ok; turning it into an httpError is the client's work, as the next
  // step shows.
  HttpRequest get{"GET", standin_.origin() + "/Nowhere", {}, std::nullopt};
  auto notFound = sender_->Do(get);
  ASSERT_TRUE(notFound.ok()) << notFound.error().message();
  EXPECT_EQ(notFound->statusCode, 404);
  EXPECT_EQ(notFound->status, "404 Not Found");

  // failNext shapes the reply to the next request. The custom reason must survive from the status
  // line to the error text instead of being replaced by the standard phrase for 503.
  standin_.failNext({{"kind", "status"}, {"status", 503}, {"reason", "Down For The Test"}});
  auto custom = client_->Tests().Detail(1);
  ASSERT_FALSE(custom.ok());
  EXPECT_EQ(custom.error().message(), "HTTP error: 503 - 503 Down For The Test");
  ASSERT_NE(custom.error().As<httpError>(), nullptr);
  EXPECT_EQ(custom.error().As<httpError>()->statusCode, 503);

  standin_.failNext({{"kind", "status"}, {"status", 500}});
  auto failed = client_->Tests().Update(sampleTest());
  EXPECT_EQ(failed.ok() ? "<ok>" : failed.error().message(),
            "HTTP error: 500 - 500 Internal Server Error");
}

TEST_F(ApiCurlSenderTest, RedirectsAreNotFollowed) {
  standin_.failNext({{"kind", "status"},
                     {"status", 302},
                     {"headers", {{"Location", standin_.baseURL() + "/Tests"}}}});
  TestList l = client_->Tests().All();
  ASSERT_TRUE(l.error);
  EXPECT_EQ(l.error->message(), "HTTP error: 302 - 302 Found");
  EXPECT_EQ(standin_.requests().size(), 1u);
}

// Three ways for a well-formed reply to say no, each with its own path: a refused update becomes
// an updateError, a missing required field is reported in the same "message, field reason" form,
// and wrong credentials become an AuthenticationError.
TEST_F(ApiCurlSenderTest, RefusalsAndCredentials) {
  standin_.failNext({{"kind", "refusal"},
                     {"Issues", {{"CheckRate", "is too low"}}},
                     {"Message", "Check Rate Invalid"}});
  auto refused = client_->Tests().Update(sampleTest());
  ASSERT_FALSE(refused.ok());
  // The message comes first, then each issue as "field reason", joined with ", ".
  EXPECT_EQ(refused.error().message(), "Check Rate Invalid, CheckRate is too low");
  EXPECT_NE(refused.error().As<updateError>(), nullptr);

  Record nameless = sampleTest();
  nameless.WebsiteName.clear();
  auto missing = client_->Tests().Update(nameless);
  EXPECT_EQ(missing.ok() ? "<ok>" : missing.error().message(),
            "Required data is missing, WebsiteName is required");

  // The second client shares sender_ and its connections but is denied, so the credentials belong
  // to the client and not to the sender.
  auto wrong = NewWithSender(Auth{"someone", "else"}, sender_, standin_.baseURL());
  auto denied = wrong.value()->Tests().Detail(1);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "0, Authentication failed: wrong Username or API key");
  EXPECT_NE(denied.error().As<AuthenticationError>(), nullptr);
}

TEST_F(ApiCurlSenderTest, BrokenRepliesAreErrors) {
  // Closing without a reply is a transport failure, so the text begins with the method and URL.
  // What follows is left open here.
  standin_.failNext({{"kind", "close"}});
  auto closed = client_->Tests().Detail(1);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message().rfind("GET " + standin_.baseURL() + "/Tests/Details?TestID=1: ", 0),
            0u)
      << closed.error().message();

  // The HTML reply gets through the probe, which passes on what is not JSON, and then fails in
  // Detail when the record is parsed. The error type changes with the stage that notices the
  // trouble.
  standin_.failNext({{"kind", "body"}, {"body", "<html>Bad Gateway</html>"}});
  auto html = client_->Tests().Detail(1);
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().message().rfind("cannot read the reply as JSON", 0), 0u);

  // Large bodies still within kMaxReplyBody.
  standin_.failNext({{"kind", "body"}, {"body", "["}, {"repeat", 3 * 1024 * 1024}});
  // The body is 3145728 opening brackets. The parser has to stop at its depth limit; following the
  // nesting by recursion would exhaust the stack.
  auto deep = client_->Tests().Detail(1);
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("nested deeper"), std::string::npos);

  standin_.failNext({{"kind", "body"}, {"body", "x"}, {"repeat", 3 * 1024 * 1024}});
  TestList big = client_->Tests().All();
  ASSERT_TRUE(big.error);
  // The body is 3 MiB long, so this bound shows that the parse error does not quote it in full.
  EXPECT_LT(big.error->message().size(), 400u);

  // The client still works afterwards.
  EXPECT_TRUE(client_->Tests().Update(sampleTest()).ok());
}

// A body beyond kMaxReplyBody is not read on: valid JSON or not, the reply
// fails as a transport error, and the client goes on working.
TEST_F(ApiCurlSenderTest, RepliesBeyondTheBodyLimitAreErrors) {
  const std::string limit = std::to_string(kMaxReplyBody);
  struct Case {
    const char* name;
    nlohmann::json failure;
  };
  // With a declared length the sender can refuse before reading the body; in the chunked case it
  // has to count the bytes as they arrive. The 50 MB case would parse as a valid record, so its
  // failure must come from the length and not from the content.
  const Case cases[] = {
      {"just beyond", {{"kind", "body"}, {"body", "x"}, {"repeat", kMaxReplyBody + 1}}},
      {"just beyond, chunked without a declared length",
       {{"kind", "body"}, {"body", "x"}, {"repeat", kMaxReplyBody + 1}, {"chunked", true}}},
      {"50 MB of valid JSON",
       {{"kind", "body"}, {"prefix", R"({"TestID":1,"WebsiteName":")"}, {"body", "x"},
        {"repeat", 50 * 1000 * 1000}, {"suffix", R"("})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.failNext(c.failure);
    auto r = client_->Tests().Detail(1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "GET " + standin_.baseURL() +
                                       "/Tests/Details?TestID=1: the reply body is longer than " +
                                       limit + " bytes");
  }
  // A body of exactly kMaxReplyBody bytes is still accepted. The call fails all the same, since a
  // run of "x" is not JSON, so the check is that the error is not the one about length. The limit
  // itself is allowed and one byte more is not.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "at the limit, chunked" : "at the limit");
    standin_.failNext({{"kind", "body"}, {"body", "x"}, {"repeat", kMaxReplyBody}, {"chunked", chunked}});
    TestList atLimit = client_->Tests().All();
    ASSERT_TRUE(atLimit.error);
    EXPECT_EQ(atLimit.error->message().find("longer than"), std::string::npos);
  }
  EXPECT_TRUE(client_->Tests().Update(sampleTest()).ok());
}

TEST_F(ApiCurlSenderTest, TransportFailuresAreErrors) {
  // A refused connection on a loopback port ends quickly, so this needs no short limits.
  HttpRequest refused{"GET", "http://127.0.0.1:1/API/Tests", {}, std::nullopt};
  auto r = sender_->Do(refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("GET http://127.0.0.1:1/API/Tests: ", 0), 0u)
      << r.error().message();

  // The CR LF in the value would end the header line and start a second header. The request must
  // be refused before sending, with the header's name in the error but not its value, which may be
  // a credential.
  HttpRequest injected{"GET", standin_.baseURL() + "/Tests", {{"API", "k\r\nX-Evil: 1"}},
                       std::nullopt};
  auto bad = sender_->Do(injected);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("invalid header field value for \"API\""),
            std::string::npos);
  // The first request was addressed to another port, so an empty record here speaks for the second
  // one: not a byte of it arrived as a request.
  EXPECT_TRUE(standin_.requests().empty());
}

// A reused keep-alive connection that the server closes right after reading
// a request, without a reply: the request fails as a transport error and
// reaches the server once, whatever its method (sent again on a fresh
// connection, a create would make a second test, and a delete the service
// already carried out would be reported as "no such test"). Empty bodies too.
TEST_F(ApiCurlSenderTest, NoRequestIsSentAgain) {
  FormValues form = ToURLValues(sampleTest());
  FormValues query;
  query.Set("TestID", "1001");
  struct Case {
    const char* name;
    const char* method;
    const FormValues* values;  // PUT: the body (nullptr: an empty body); else the query
  };
  const Case cases[] = {
      {"form body", "PUT", &form},
      {"empty body", "PUT", nullptr},
      {"GET", "GET", &query},
      {"DELETE", "DELETE", &query},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record of requests between cases, so the count of two below holds for each case
    // by itself.
    standin_.reset();
    TestList before = client_->Tests().All();  // leaves a keep-alive connection open
    ASSERT_FALSE(before.error) << before.error->message();
    // Set after the first list call has succeeded, so that the close hits the second request, the
    // one on the reused connection. Setting it earlier would break the connection before there was
    // anything to reuse.
    standin_.failNext({{"kind", "close"}});
    const std::string method = c.method;
    base::Result<HttpResponse> sent =
        method == "PUT"   ? client_->put("/Tests/Update", c.values)
        : method == "GET" ? client_->get("/Tests/Details", c.values)
                          : client_->delete_("/Tests/Details", c.values);
    // The dereference in the message runs only when a reply did arrive, which is when the result
    // holds one.
    ASSERT_FALSE(sent.ok()) << "a reply arrived: " << sent->status;
    const std::string url =
        standin_.baseURL() + (method == "PUT" ? "/Tests/Update" : "/Tests/Details?TestID=1001");
    EXPECT_EQ(sent.error().message(),
              method + " " + url +
                  ": the connection closed without a reply; the request is not sent again");

    json reqs = standin_.requests();
    // The list call and the failed request. A third entry would be the request sent a second time,
    // which libcurl may do by itself when a reused connection turns out to be dead.
    ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(reqs[1]["method"], method);
    if (method == "PUT") {
      EXPECT_EQ(reqs[1]["body"], c.values != nullptr ? form.Encode() : "");
    }
    // The request went out on the reused connection.
    EXPECT_EQ(reqs[1]["connection"], reqs[0]["connection"]);
    // This has to open a new connection, so it shows that the sender recovers. The empty list
    // shows that the closed PUT left no test behind.
    TestList after = client_->Tests().All();
    ASSERT_FALSE(after.error) << after.error->message();
    EXPECT_TRUE(after.tests.empty());
  }
}

// A reply outside 200..299 is an httpError with its status whatever its body
// is: too long, without a declared length, or cut short. The body is not
// read, and the client goes on working.
TEST_F(ApiCurlSenderTest, NonSuccessRepliesAreTheirStatusWhateverTheBody) {
  const size_t beyond = kMaxReplyBody + 1024;
  struct Case {
    const char* name;
    json failure;
    const char* want;
  };
  // The last case has a body that the probe would turn into "0, hidden" if the code were 200. With
  // 404 the status decides first and that text must not appear. In the reset and headers cases the
  // transfer itself goes wrong after the status has arrived, and the status still wins over a
  // transport error.
  const Case cases[] = {
      {"502 with a body beyond the limit",
       {{"kind", "body"}, {"status", 502}, {"body", "x"}, {"repeat", beyond}},
       "HTTP error: 502 - 502 Bad Gateway"},
      {"502 chunked beyond the limit",
       {{"kind", "body"}, {"status", 502}, {"body", "x"}, {"repeat", beyond}, {"chunked", true}},
       "HTTP error: 502 - 502 Bad Gateway"},
      {"500 whose body is cut short by a reset",
       {{"kind", "reset"}, {"status", 500}, {"body", "x"}, {"repeat", 100000}},
       "HTTP error: 500 - 500 Internal Server Error"},
      {"503 whose body never comes",
       {{"kind", "headers"}, {"status", 503}, {"body", "down"}, {"holdMs", 600}},
       "HTTP error: 503 - 503 Service Unavailable"},
      {"404 with a small body",
       {{"kind", "body"}, {"status", 404}, {"body", "{\"ErrNo\":0,\"Error\":\"hidden\"}"}},
       "HTTP error: 404 - 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.failNext(c.failure);
    auto r = client_->Tests().Detail(1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_NE(r.error().As<httpError>(), nullptr);
  }
  EXPECT_TRUE(client_->Tests().Update(sampleTest()).ok());
}

// Short limits, so that the stalls below end within a second (with a least
// byte count per window that the 100 ms trickle below meets).
SenderLimits shortLimits() {
  SenderLimits l;
  l.connect = std::chrono::milliseconds(700);
  l.noProgress = std::chrono::milliseconds(500);
  l.minProgressBytes = 2;
  return l;
}

// A reply that stops coming ends the request once no byte has arrived for
// the no-progress limit, with an error that says so; a reply that keeps
// coming, however slowly, is waited for.
TEST_F(ApiCurlSenderTest, StalledRepliesAreAbandoned) {
  // A sender of its own, since the fixture's sender runs with the default limits.
  auto sender = NewHTTPClient(shortLimits());
  const std::string url = standin_.baseURL() + "/Tests/Details?TestID=1";
  const std::string abandoned = "GET " + url + ": no reply byte for 500 ms; the request was abandoned";
  struct Case {
    const char* name;
    json failure;
  };
  const Case cases[] = {
      {"no reply at all", {{"kind", "stall"}, {"holdMs", 20000}}},
      {"headers only", {{"kind", "headers"}, {"holdMs", 20000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.failNext(c.failure);
    auto r = sender->Do(HttpRequest{"GET", url, {}, std::nullopt});
    ASSERT_FALSE(r.ok()) << r->status;
    EXPECT_EQ(r.error().message(), abandoned);
  }
  // A trickle slower in total than the limit but never silent for so long.
  standin_.failNext({{"kind", "trickle"}, {"intervalMs", 100}, {"body", R"({"TestID":7})"}});
  // The gaps of 100 ms stay below 500 ms, and each arriving byte restarts the wait. A limit on the
  // total time would cut this reply off.
  auto slow = sender->Do(HttpRequest{"GET", url, {}, std::nullopt});
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  EXPECT_EQ(slow->statusCode, 200);
  EXPECT_EQ(slow->body, R"({"TestID":7})");
  // Every stalled connection was given up; the sender goes on working.
  EXPECT_TRUE(sender->Do(HttpRequest{"GET", url, {}, std::nullopt}).ok());
}

TEST_F(ApiCurlSenderTest, ConnectionsThatNeverCompleteAreAbandoned) {
  // Connections wait in its backlog: a TLS handshake with it never ends.
  testing::LoopbackListener silent;
  // The system completes the TCP connection for a listening socket even though nobody accepts it.
  // What never finishes is the TLS handshake, so the connect limit has to cover that as well.
  ASSERT_NE(silent.port(), 0);
  auto sender = NewHTTPClient(shortLimits());
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/API/Tests";
  auto r = sender->Do(HttpRequest{"GET", url, {}, std::nullopt});
  ASSERT_FALSE(r.ok());
  // The text in the parentheses is left open by ending the comparison at the bracket.
  EXPECT_EQ(r.error().message().rfind("GET " + url + ": no connection within 700 ms (", 0), 0u)
      << r.error().message();
}

// The cancellation of the call that the request is made for (the host
// cancelled it, or its deadline passed) ends the request at once.
TEST_F(ApiCurlSenderTest, CancelledCallsAbandonTheirRequests) {
  // An empty Reason means "go on"; other text ends the request and becomes part of its error. The
  // flag is atomic because the host thread sets it while the request is asking.
  struct Cancellation final : base::CallCancellation {
    std::atomic<bool> cancelled{false};
    std::string_view Reason() const override {
      return cancelled.load() ? "the host cancelled the call" : "";
    }
  };
  Cancellation cancellation;
  standin_.failNext({{"kind", "stall"}, {"holdMs", 20000}});
  // Waiting for the request to be recorded makes this a cancellation in flight, not one before
  // sending. The wait is bounded at 500 rounds of 10 ms, about 5 seconds, after which it cancels
  // anyway so that the main thread is not left waiting on the stall.
  std::thread host([&] {
    // Cancels once the request has reached the stand-in.
    for (int i = 0; i < 500 && standin_.requests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancellation.cancelled = true;
  });
  base::Result<HttpResponse> r = base::Error("not sent");
  {
    // The request picks up the cancellation from the scope it is made in, so the call has to
    // happen while this object lives.
    base::ScopedCallCancellation scope(cancellation);
    r = client_->get("/Tests", nullptr);
  }
  // Joined before the first fatal assertion: returning from the test with a joinable thread would
  // end the process, and the thread refers to locals of this function.
  host.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "GET " + standin_.baseURL() + "/Tests: the host cancelled the call; the request was abandoned");
  EXPECT_EQ(standin_.requests().size(), 1u);
  // Outside the scope the cancellation no longer applies.
  EXPECT_FALSE(client_->Tests().All().error);
}

// A proxy named in the environment is not used for a loopback http address
// (credentials would travel to it in clear text), and is used for https.
TEST_F(ApiCurlSenderTest, PlainHttpNeverGoesThroughAProxy) {
  StandIn proxy;
  START_STANDIN_OR_SKIP(proxy);
  const std::vector<std::string> variables = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                              "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Both spellings of each name are set, since libcurl does not read the same spelling for each
  // scheme. The exemption lists are removed next, because an entry for loopback there would keep
  // the proxy out for the wrong reason.
  for (const std::string& v : variables) platform::SetEnv(v, proxy.origin());
  platform::SetEnv("no_proxy", std::nullopt);
  platform::SetEnv("NO_PROXY", std::nullopt);
  // Connections to the proxy so far (its control endpoint's own included).
  const int accepted = proxy.control("GET", "/connections").at("accepted").get<int>();
  auto sender = NewDefaultHTTPClient();
  auto plain = sender->Do(HttpRequest{"GET", standin_.baseURL() + "/Tests",
                                      {{"Username", StandIn::kUsername}, {"API", StandIn::kApikey}},
                                      std::nullopt});
  // Nothing on this port is meant to answer. The request is there to show that the variables do
  // take effect, without which the plain request's direct path would prove nothing.
  auto tls = sender->Do(HttpRequest{"GET", "https://127.0.0.1:1/API/Tests", {}, std::nullopt});
  // The variables are cleared before the first assertion, so a failure below cannot leave the
  // proxy settings behind for later tests in this process.
  for (const std::string& v : variables) platform::SetEnv(v, std::nullopt);

  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->statusCode, 200);
  EXPECT_EQ(standin_.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().dump();
  // The https request went to the proxy (which refuses the tunnel).
  EXPECT_FALSE(tls.ok());
  // The one extra connection is the https attempt to open a tunnel. Had the plain request gone to
  // the proxy, even without being recorded as a request, the count would be higher.
  EXPECT_EQ(proxy.control("GET", "/connections").at("accepted").get<int>(), accepted + 1);
}

// A server on loopback that answers one request with a 200 reply whose
// `size`-byte body goes out one byte every `interval`; it gives up after
// 15 s in all, so that a sender that waits for ever fails instead of hanging.
// Needs no stand-in: it runs wherever the sender does (under Wine too).
class TricklingServer {
 public:
  TricklingServer(std::chrono::milliseconds interval, size_t size)
      : thread_([this, interval, size] { serve(interval, size); }) {}
  ~TricklingServer() {
    stop_ = true;
    thread_.join();
  }
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/API/Tests";
  }
  static std::string body(size_t size) {
    std::string b;
    for (size_t i = 0; i < size; ++i) b += static_cast<char>('a' + i % 26);
    return b;
  }

 private:
  void serve(std::chrono::milliseconds interval, size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    platform::Socket s = listener_.accept();
    if (!s.valid()) return;
    s.SetNoDelay();
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const long n = s.ReadSome(buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    if (!s.WriteAll("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(size) + "\r\n\r\n")) {
      return;
    }
    const std::string all = body(size);
    for (size_t i = 0; i < size && !stop_ && std::chrono::steady_clock::now() < deadline; ++i) {
      std::this_thread::sleep_for(interval);
      if (!s.WriteAll(std::string_view(all).substr(i, 1))) return;
    }
  }

  testing::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the listener is open
};

// A reply that keeps coming, but slower than the least byte count per
// no-progress window, is abandoned (never silent for a whole window, so only
// the trickle rule can end it); one that comes fast enough is waited for.
TEST(CurlSenderProgress, ATrickleBelowTheLeastByteCountIsAbandoned) {
  SenderLimits limits;
  limits.connect = std::chrono::seconds(5);
  limits.noProgress = std::chrono::milliseconds(1000);
  limits.minProgressBytes = 8;
  auto sender = NewHTTPClient(limits);
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    size_t size;
    bool abandoned;
  };
  const Case cases[] = {
      // At most 4 bytes a window, each gap well under the limit.
      {"a byte every 400 ms", std::chrono::milliseconds(400), 200, true},
      // About 100 bytes a window.
      {"a byte every 10 ms", std::chrono::milliseconds(10), 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TricklingServer server(c.interval, c.size);
    auto r = sender->Do(HttpRequest{"GET", server.url(), {}, std::nullopt});
    if (c.abandoned) {
      ASSERT_FALSE(r.ok()) << r->status;
      EXPECT_EQ(r.error().message(),
                "GET " + server.url() + ": fewer than 8 reply bytes in 1 s; the request was abandoned");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->statusCode, 200);
      EXPECT_EQ(r->body, TricklingServer::body(c.size));
    }
  }
}

TEST_F(ApiCurlSenderTest, SequentialRequestsReuseOneConnection) {
  for (int i = 0; i < 100; ++i) {
    TestList l = client_->Tests().All();
    ASSERT_FALSE(l.error) << i << ": " << l.error->message();
  }
  EXPECT_EQ(standin_.requests().size(), 100u);
  // A hundred requests over one connection require each reply to be read to its end and the
  // connection handed back for the next call. A sender that started afresh each time would show
  // 100 here.
  EXPECT_EQ(standin_.apiConnections(), 1);
}

}  // namespace
}  // namespace apiclient
