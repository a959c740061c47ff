// The libcurl sender against the StatusCake stand-in, over loopback sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/errors.h"
#include "apiclient/tests.h"
#include "standin.h"

namespace apiclient {
namespace {

// The record (inside a TEST body, "Test" names the fixture base).
using Record = ::apiclient::Test;

using nlohmann::json;
using testing::StandIn;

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
    ASSERT_TRUE(c.ok());
    client_ = c.value();
  }

  Record sampleTest() {
    Record t;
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

  StandIn standin_;
  std::shared_ptr<httpClient> sender_;
  std::shared_ptr<Client> client_;
};

TEST_F(ApiCurlSenderTest, RequestsOnTheWire) {
  Record t = sampleTest();
  auto created = client_->Tests().Update(t);
  ASSERT_TRUE(created.ok()) << created.error().message();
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
    EXPECT_FALSE(r["headers"].contains("expect")) << i;
    EXPECT_FALSE(r["headers"].contains("transfer-encoding")) << i;
  }
  const json& put = reqs[0];
  const std::string body = ToURLValues(t).Encode();
  EXPECT_EQ(base64Decode(put["bodyBase64"]), body);
  EXPECT_EQ(put["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(put["headers"]["content-length"], std::to_string(body.size()));
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(reqs[i]["body"], "") << i;
    EXPECT_FALSE(reqs[i]["headers"].contains("content-type")) << i;
  }
}

TEST_F(ApiCurlSenderTest, ExactBodyBytesAndEmptyBodies) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += std::string(200000, 'z');  // beyond one socket write
  HttpRequest r{"PUT", standin_.baseURL() + "/Tests/Update", {{"X-Test", "1"}}, bytes};
  ASSERT_TRUE(sender_->Do(r).ok());
  HttpRequest empty{"PUT", standin_.baseURL() + "/Tests/Update", {}, std::string()};
  ASSERT_TRUE(sender_->Do(empty).ok());
  ASSERT_TRUE(client_->put("/Tests/Update", nullptr).ok());
  json reqs = standin_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(base64Decode(reqs[0]["bodyBase64"]), bytes);
  EXPECT_EQ(reqs[0]["headers"]["x-test"], "1");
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
  ASSERT_FALSE(client_->get("/Tests/Details", &q).ok());  // no such test: 404
  json reqs = standin_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["url"], "/API/Tests?");
  EXPECT_EQ(reqs[0]["query"], "");
  EXPECT_EQ(reqs[1]["url"], "/API/Tests/Details?TestID=-5");
}

TEST_F(ApiCurlSenderTest, StatusTexts) {
  HttpRequest get{"GET", standin_.origin() + "/Nowhere", {}, std::nullopt};
  auto notFound = sender_->Do(get);
  ASSERT_TRUE(notFound.ok()) << notFound.error().message();
  EXPECT_EQ(notFound->statusCode, 404);
  EXPECT_EQ(notFound->status, "404 Not Found");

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

TEST_F(ApiCurlSenderTest, RefusalsAndCredentials) {
  standin_.failNext({{"kind", "refusal"},
                     {"Issues", {{"CheckRate", "is too low"}}},
                     {"Message", "Check Rate Invalid"}});
  auto refused = client_->Tests().Update(sampleTest());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Check Rate Invalid, CheckRate is too low");
  EXPECT_NE(refused.error().As<updateError>(), nullptr);

  Record nameless = sampleTest();
  nameless.WebsiteName.clear();
  auto missing = client_->Tests().Update(nameless);
  EXPECT_EQ(missing.ok() ? "<ok>" : missing.error().message(),
            "Required data is missing, WebsiteName is required");

  auto wrong = NewWithSender(Auth{"someone", "else"}, sender_, standin_.baseURL());
  auto denied = wrong.value()->Tests().Detail(1);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "0, Authentication failed: wrong Username or API key");
  EXPECT_NE(denied.error().As<AuthenticationError>(), nullptr);
}

TEST_F(ApiCurlSenderTest, BrokenRepliesAreErrors) {
  standin_.failNext({{"kind", "close"}});
  auto closed = client_->Tests().Detail(1);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message().rfind("GET " + standin_.baseURL() + "/Tests/Details?TestID=1: ", 0),
            0u)
      << closed.error().message();

  standin_.failNext({{"kind", "body"}, {"body", "<html>Bad Gateway</html>"}});
  auto html = client_->Tests().Detail(1);
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().message().rfind("cannot read the reply as JSON", 0), 0u);

  // Large bodies still within kMaxReplyBody.
  standin_.failNext({{"kind", "body"}, {"body", "["}, {"repeat", 3 * 1024 * 1024}});
  auto deep = client_->Tests().Detail(1);
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("nested deeper"), std::string::npos);

  standin_.failNext({{"kind", "body"}, {"body", "x"}, {"repeat", 3 * 1024 * 1024}});
  TestList big = client_->Tests().All();
  ASSERT_TRUE(big.error);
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
  HttpRequest refused{"GET", "http://127.0.0.1:1/API/Tests", {}, std::nullopt};
  auto r = sender_->Do(refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("GET http://127.0.0.1:1/API/Tests: ", 0), 0u)
      << r.error().message();

  HttpRequest injected{"GET", standin_.baseURL() + "/Tests", {{"API", "k\r\nX-Evil: 1"}},
                       std::nullopt};
  auto bad = sender_->Do(injected);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("invalid header field value for \"API\""),
            std::string::npos);
  EXPECT_TRUE(standin_.requests().empty());
}

// A reused keep-alive connection that the server closes right after reading
// a PUT, without a reply: the PUT fails as a transport error and reaches the
// server once (sent again on a fresh connection, a create would make a second
// test). Empty bodies too.
TEST_F(ApiCurlSenderTest, RequestsWithABodyAreNotSentAgain) {
  FormValues form = ToURLValues(sampleTest());
  struct Case {
    const char* name;
    const FormValues* values;  // nullptr: an empty body
  };
  for (const Case& c : {Case{"form body", &form}, Case{"empty body", nullptr}}) {
    SCOPED_TRACE(c.name);
    standin_.reset();
    TestList before = client_->Tests().All();  // leaves a keep-alive connection open
    ASSERT_FALSE(before.error) << before.error->message();
    standin_.failNext({{"kind", "close"}});
    auto put = client_->put("/Tests/Update", c.values);
    ASSERT_FALSE(put.ok()) << "a reply arrived: " << put->status;
    const std::string url = standin_.baseURL() + "/Tests/Update";
    EXPECT_EQ(put.error().message().rfind("PUT " + url + ": ", 0), 0u) << put.error().message();
    if (c.values != nullptr) {
      EXPECT_EQ(put.error().message(),
                "PUT " + url + ": the connection closed without a reply; the request is not sent again");
    }

    json reqs = standin_.requests();
    ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(reqs[1]["method"], "PUT");
    EXPECT_EQ(reqs[1]["body"], c.values != nullptr ? form.Encode() : "");
    // The form went out on the reused connection (an empty body takes a new one).
    if (c.values != nullptr) {
      EXPECT_EQ(reqs[1]["connection"], reqs[0]["connection"]);
    }
    TestList after = client_->Tests().All();
    ASSERT_FALSE(after.error) << after.error->message();
    EXPECT_TRUE(after.tests.empty());
  }
}

TEST_F(ApiCurlSenderTest, SequentialRequestsReuseOneConnection) {
  for (int i = 0; i < 100; ++i) {
    TestList l = client_->Tests().All();
    ASSERT_FALSE(l.error) << i << ": " << l.error->message();
  }
  EXPECT_EQ(standin_.requests().size(), 100u);
  EXPECT_EQ(standin_.apiConnections(), 1);
}

}  // namespace
}  // namespace apiclient
