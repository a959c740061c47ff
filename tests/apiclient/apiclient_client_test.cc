// The client core: New, request building, and the classification of replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/base_url.h"
#include "apiclient/errors.h"
#include "apiclient/http_status.h"
#include "fake_sender.h"
#include "support/scoped_env.h"

namespace apiclient {
namespace {

using testing::FakeSender;
using testing::clientOver;
using testing::headerOf;
using testing::kTestBase;

// A missing credential has to be refused by both constructors, with or without a sender supplied,
// and both have to report the same fields.
TEST(ApiNewTest, RequiresBothCredentials) {
  struct Case {
    Auth auth;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {{"", ""}, {"Username", "Apikey"}},
      {{"", "k"}, {"Username"}},
      {{"u", ""}, {"Apikey"}},
  };
  for (const Case& c : cases) {
    for (bool withSender : {false, true}) {
      auto r = withSender ? NewWithSender(c.auth, FakeSender::Replying("{}"), kTestBase)
                          : New(c.auth);
      ASSERT_FALSE(r.ok());
      // The error keeps its concrete type, so a caller can read the entries instead of parsing the
      // message. The null check comes first because the loop below dereferences the pointer.
      const ValidationError* e = r.error().As<ValidationError>();
      ASSERT_NE(e, nullptr);
      std::vector<std::string> fields;
      for (const auto& [name, message] : e->entries) {
        fields.push_back(name);
        EXPECT_EQ(message, "is required");
      }
      // Comparing whole vectors fixes the order, Username before Apikey, and also fails if a
      // credential that was given is reported as missing.
      EXPECT_EQ(fields, c.fields);
    }
  }
  // With both fields empty, the message joins the entries with a comma and a space, in entry
  // order.
  auto both = New(Auth{});
  EXPECT_EQ(both.error().message(), "Username is required, Apikey is required");
}

TEST(ApiNewTest, SendsNothingAndKeepsTheCredentials) {
  auto sender = FakeSender::Replying("{}");
  auto c = NewWithSender(Auth{"me", "secret"}, sender, kTestBase);
  ASSERT_TRUE(c.ok());
  // Construction must not contact the service; the sender records requests, so an empty record
  // shows that none was made.
  EXPECT_TRUE(sender->Requests().empty());
  // newRequest only builds the request, which lets the test look at the headers without sending
  // anything.
  auto r = c.value()->newRequest("GET", "/Tests", nullptr, std::nullopt);
  ASSERT_TRUE(r.ok());
  // The key travels in a header named API, not Apikey as the validation error calls it. With no
  // body there is no Content-Type, so these two are the complete list.
  EXPECT_EQ(r->headers, (std::vector<std::pair<std::string, std::string>>{{"Username", "me"},
                                                                          {"API", "secret"}}));
}

// --- the base address ---

TEST(ApiBaseURLTest, AcceptedForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example.com/API", "https://api.example.com/API"},
      {"https://api.example.com/API/", "https://api.example.com/API"},
      {"HTTPS://Api.Example.com:8443/x//", "HTTPS://Api.Example.com:8443/x"},
      {"https://api.example.com", "https://api.example.com"},
      {"https://[2001:db8::1]:443/API", "https://[2001:db8::1]:443/API"},
      {"http://127.0.0.1:8080/API", "http://127.0.0.1:8080/API"},
      {"http://127.0.0.1/", "http://127.0.0.1"},
      {"http://localhost:1/API", "http://localhost:1/API"},
      {"http://LOCALHOST:65535/API", "http://LOCALHOST:65535/API"},
      {"http://[::1]:9/API", "http://[::1]:9/API"},
      {"HTTP://127.0.0.1:9", "HTTP://127.0.0.1:9"},
  };
  for (const auto& [value, want] : cases) {
    auto r = ParseBaseURL(value);
    ASSERT_TRUE(r.ok()) << value << ": " << r.error().message();
    EXPECT_EQ(r.value(), want) << value;
  }
}

TEST(ApiBaseURLTest, RefusedForms) {
  const std::vector<std::string> cases = {
      "http://example.com/API",
      "http://127.0.0.2/API",
      "http://localhost.example.com/API",
      "http://127.0.0.1.example.com/API",
      "http://[::2]/API",
      "http://127.0.0.1@example.com/API",
      "http://user:pw@127.0.0.1/API",
      "https://user@example.com/API",
      "ftp://127.0.0.1/API",
      "file:///etc/passwd",
      "127.0.0.1:8080/API",
      "/API",
      "api.example.com",
      "https:///API",
      "http://:8080/API",
      "https://example.com/API?x=1",
      "https://example.com/API#f",
      "http://127.0.0.1:0/API",
      "http://127.0.0.1:65536/API",
      "http://127.0.0.1:80a/API",
      "http://127.0.0.1:/API",
      "https://exa mple.com/API",
      "https://example.com/API\n",
      "http://[::1/API",
  };
  for (const std::string& value : cases) {
    auto r = ParseBaseURL(value);
    ASSERT_FALSE(r.ok()) << value;
    // rfind with position 0 can match only at the start, so this is a prefix test: the message has
    // to open with the variable's name, whatever detail follows.
    EXPECT_EQ(r.error().message().rfind("STATUSCAKE_API_URL must be", 0), 0u)
        << r.error().message();
  }
}

TEST(ApiBaseURLTest, FromTheEnvironment) {
  // Starting from an unset variable keeps a value in the surrounding environment from deciding the
  // result.
  sctest::ScopedEnv var(kBaseURLVariable, std::nullopt);
  EXPECT_EQ(BaseURLFromEnvironment().value(), kDefaultBaseURL);
  // A variable that is set but empty counts as unset and gives the default, not an error.
  var.Set("");
  EXPECT_EQ(BaseURLFromEnvironment().value(), kDefaultBaseURL);
  var.Set("http://127.0.0.1:4321/API/");
  EXPECT_EQ(BaseURLFromEnvironment().value(), "http://127.0.0.1:4321/API");
  // New takes its address from the variable, so the value set above, less its trailing slash, must
  // show up in the client.
  auto c = New(Auth{"u", "k"});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value()->baseURL(), "http://127.0.0.1:4321/API");

  // The credentials are good here, so the refusal can come only from the address: plain http to a
  // host that is not loopback.
  var.Set("http://example.com/API");
  auto refused = New(Auth{"u", "k"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("STATUSCAKE_API_URL"), std::string::npos);
  // Missing credentials are reported before the address.
  EXPECT_NE(New(Auth{}).error().As<ValidationError>(), nullptr);
}

TEST(ApiBaseURLTest, DefaultIsTheServicesAPI) {
  sctest::ScopedEnv var(kBaseURLVariable, std::nullopt);
  auto c = New(Auth{"u", "k"});
  ASSERT_TRUE(c.ok());
  // The address is written out instead of compared with kDefaultBaseURL, so an accidental change
  // to that constant fails here.
  EXPECT_EQ(c.value()->baseURL(), "https://app.statuscake.com/API");
}

// --- building requests ---

TEST(ApiRequestTest, URLsQueriesHeadersAndBodies) {
  auto sender = FakeSender::Replying("{}");
  auto c = clientOver(sender);
  ASSERT_NE(c, nullptr);
  // An empty form and a null pointer are different inputs: for GET, the empty form still adds a
  // bare "?" and null adds nothing. For PUT both give an empty body.
  FormValues empty;
  FormValues query;
  query.Set("TestID", "42");
  // The space and the comma exercise form encoding: "a b,c" must go out as "a+b%2Cc", in the query
  // and in the body alike.
  query.Set("tags", "a b,c");
  ASSERT_TRUE(c->get("/Tests", nullptr).ok());
  ASSERT_TRUE(c->get("/Tests", &empty).ok());
  ASSERT_TRUE(c->get("/Tests/Details", &query).ok());
  ASSERT_TRUE(c->delete_("/Tests/Details", &query).ok());
  ASSERT_TRUE(c->put("/Tests/Update", &query).ok());
  ASSERT_TRUE(c->put("/Tests/Update", nullptr).ok());
  ASSERT_TRUE(c->put("/Tests/Update", &empty).ok());

  auto reqs = sender->Requests();
  // The checks below index reqs by position, so a wrong count has to stop the test here.
  ASSERT_EQ(reqs.size(), 7u);
  const std::string base = kTestBase;
  struct Want {
    const char* method;
    std::string url;
    std::optional<std::string> body;
  };
  // The rows follow the order of the calls above. GET and DELETE carry the form in the URL and
  // have no body at all; PUT leaves the URL bare and always has a body, even an empty one.
  const std::vector<Want> want = {
      {"GET", base + "/Tests", std::nullopt},
      {"GET", base + "/Tests?", std::nullopt},
      {"GET", base + "/Tests/Details?TestID=42&tags=a+b%2Cc", std::nullopt},
      {"DELETE", base + "/Tests/Details?TestID=42&tags=a+b%2Cc", std::nullopt},
      {"PUT", base + "/Tests/Update", "TestID=42&tags=a+b%2Cc"},
      {"PUT", base + "/Tests/Update", ""},
      {"PUT", base + "/Tests/Update", ""},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].method, want[i].method) << i;
    EXPECT_EQ(reqs[i].url, want[i].url) << i;
    EXPECT_EQ(reqs[i].body, want[i].body) << i;
    EXPECT_EQ(headerOf(reqs[i], "Username"), "user") << i;
    EXPECT_EQ(headerOf(reqs[i], "API"), "key") << i;
    bool isPut = std::string(want[i].method) == "PUT";
    // Content-Type goes with PUT, even when its body is empty, and must be missing from the other
    // methods.
    EXPECT_EQ(headerOf(reqs[i], "Content-Type"),
              isPut ? "application/x-www-form-urlencoded" : "<absent>")
        << i;
    // The count catches a header that the checks by name would overlook.
    EXPECT_EQ(reqs[i].headers.size(), isPut ? 3u : 2u) << i;
  }
}

TEST(ApiRequestTest, RefusedRequestsSendNothing) {
  auto sender = FakeSender::Replying("{}");
  // NewWithSender accepts a base address without checking it, so construction succeeds and the bad
  // URL is refused only when a request is made.
  auto bad = NewWithSender(Auth{"u", "k"}, sender, "not a url");
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad.value()->get("/Tests", nullptr).ok());
  auto noHost = NewWithSender(Auth{"u", "k"}, sender, "https://");
  EXPECT_FALSE(noHost.value()->put("/Tests/Update", nullptr).ok());
  auto c = clientOver(sender);
  // A method must be non-empty and free of spaces, and a path with a space is refused too;
  // otherwise either could break up the request line.
  EXPECT_FALSE(c->newRequest("GE T", "/Tests", nullptr, std::nullopt).ok());
  EXPECT_FALSE(c->newRequest("", "/Tests", nullptr, std::nullopt).ok());
  EXPECT_FALSE(c->newRequest("GET", "/Te sts", nullptr, std::nullopt).ok());
  // All the attempts share this sender, so one check covers them together.
  EXPECT_TRUE(sender->Requests().empty());
}

// --- classification ---

struct ClassifyCase {
  // Shown on failure, to tell which row broke.
  const char* name;
  int code;
  // The status text repeats the code, as in "404 Not Found", and is passed to the fake separately
  // from the numeric code.
  std::string status;
  std::string body;
  // Expected: an error text, or passed on unchanged.
  std::optional<std::string> error;
};

TEST(ApiClassifyTest, Table) {
  // Codes outside 200 to 299 give an HTTP error whatever the body says. Inside that range, a JSON
  // object becomes an error when Error is a non-empty string and ErrNo is 0, null or absent:
  // {"Error":"denied"} gives "0, denied". Member names match in any case and after escapes are
  // decoded. Everything else passes through, including ErrNo 3, arrays, malformed text and 100000
  // nested brackets, which the probe must survive.
  const std::vector<ClassifyCase> cases = {
      {"200 object", 200, "200 OK", R"({"Success":true})", std::nullopt},
      {"299 reaches the probe", 299, "299 ", R"({"ErrNo":0,"Error":"x"})", "0, x"},
      {"199", 199, "199 ", "{}", "HTTP error: 199 - 199 "},
      {"300", 300, "300 Multiple Choices", "{}", "HTTP error: 300 - 300 Multiple Choices"},
      {"404 shows the code twice", 404, "404 Not Found", R"({"ErrNo":0,"Error":"x"})",
       "HTTP error: 404 - 404 Not Found"},
      {"500", 500, "500 Internal Server Error", "oops",
       "HTTP error: 500 - 500 Internal Server Error"},
      {"ErrNo 0 with Error", 200, "200 OK", R"({"ErrNo":0,"Error":"denied"})", "0, denied"},
      {"Error without ErrNo", 200, "200 OK", R"({"Error":"denied"})", "0, denied"},
      {"case-insensitive members", 200, "200 OK", R"({"errno":0,"error":"denied"})",
       "0, denied"},
      {"upper-case member", 200, "200 OK", R"({"ERROR":"denied"})", "0, denied"},
      {"member name with escapes", 200, "200 OK", R"({"\u0045rror":"denied"})", "0, denied"},
      {"member name with escapes in another case", 200, "200 OK", R"({"ERR\u004fR":"denied"})",
       "0, denied"},
      {"the word in a value only", 200, "200 OK", R"({"Message":"an error page"})", std::nullopt},
      {"no such word", 200, "200 OK", R"({"TestID":5,"WebsiteName":"Err or"})", std::nullopt},
      {"Error among other members", 200, "200 OK",
       R"({"Success":false,"Error":"No test with this TestID"})", "0, No test with this TestID"},
      {"ErrNo 3 passed on", 200, "200 OK", R"({"ErrNo":3,"Error":"denied"})", std::nullopt},
      {"ErrNo null counts as 0", 200, "200 OK", R"({"ErrNo":null,"Error":"d"})", "0, d"},
      {"empty Error", 200, "200 OK", R"({"ErrNo":0,"Error":""})", std::nullopt},
      {"Error not a text", 200, "200 OK", R"({"ErrNo":0,"Error":5})", std::nullopt},
      {"ErrNo quoted", 200, "200 OK", R"({"ErrNo":"0","Error":"d"})", std::nullopt},
      {"ErrNo out of range", 200, "200 OK", R"({"ErrNo":9999999999,"Error":"d"})", std::nullopt},
      {"array", 200, "200 OK", R"([{"ErrNo":0,"Error":"d"}])", std::nullopt},
      {"not JSON", 200, "200 OK", "<html>", std::nullopt},
      {"empty body", 200, "200 OK", "", std::nullopt},
      {"null", 200, "200 OK", "null", std::nullopt},
      {"trailing text", 200, "200 OK", R"({"Error":"d"} x)", std::nullopt},
      {"deep", 200, "200 OK", std::string(100000, '['), std::nullopt},
  };
  for (const ClassifyCase& c : cases) {
    auto sender = FakeSender::Replying(c.code, c.status, c.body);
    auto client = clientOver(sender);
    auto r = client->get("/Tests", nullptr);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), *c.error) << c.name;
      // The two failures have different types, so callers can tell a refused HTTP status from an
      // error reported inside a successful reply.
      if (c.code < 200 || c.code > 299) {
        const httpError* e = r.error().As<httpError>();
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->statusCode, c.code);
        EXPECT_EQ(e->status, c.status);
      } else {
        ASSERT_NE(r.error().As<AuthenticationError>(), nullptr) << c.name;
        EXPECT_EQ(r.error().As<AuthenticationError>()->errNo, 0);
      }
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      // The probe only looks at the body; the caller must get it back byte for byte, even when it
      // is not JSON.
      EXPECT_EQ(r->body, c.body) << c.name;
      EXPECT_EQ(r->statusCode, c.code);
      EXPECT_EQ(r->status, c.status);
    }
  }
}

// When the sender itself fails there is no reply to classify, so its error must reach the caller
// with no prefix and no new type.
TEST(ApiClassifyTest, TransportErrorsPassUnchanged) {
  auto sender = std::make_shared<FakeSender>(
      [](const HttpRequest&) -> base::Result<HttpResponse> {
        return base::Error("GET x: Could not connect");
      });
  auto r = clientOver(sender)->put("/Tests/Update", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "GET x: Could not connect");
}

// The probe has to apply to GET, DELETE and PUT alike, or a refused change could pass for a
// success.
TEST(ApiClassifyTest, EverySuccessfulReplyIsProbed) {
  auto sender = FakeSender::Replying(R"({"ErrNo":0,"Error":"Authentication failed"})");
  auto c = clientOver(sender);
  FormValues q;
  q.Set("TestID", "1");
  // All three calls run while the list is being built, before the first pass of the loop.
  for (auto r : {c->get("/Tests", nullptr), c->delete_("/Tests/Details", &q),
                 c->put("/Tests/Update", &q)}) {
    // error() is read only for a failed result; an unexpected success shows up as "<ok>" in the
    // mismatch.
    EXPECT_EQ(r.ok() ? "<ok>" : r.error().message(), "0, Authentication failed");
  }
}

// --- status texts ---

TEST(ApiStatusTextTest, FromTheStatusLineElseTheStandardPhrase) {
  struct Case {
    int code;
    std::string line;
    std::string want;
  };
  // A reason in the status line wins even when it is not the standard one, as with "Everything
  // Fine". Without one, the standard phrase for the code is used, and 299 has none, so the text is
  // "299" with no trailing space. Spaces around the reason are trimmed but those inside stay: "500
  // Internal  Error  " gives "500 Internal  Error".
  const std::vector<Case> cases = {
      {404, "HTTP/1.1 404 Not Found\r\n", "404 Not Found"},
      {200, "HTTP/1.1 200 Everything Fine\r\n", "200 Everything Fine"},
      {404, "HTTP/2 404 \r\n", "404 Not Found"},
      {503, "HTTP/2 503\r\n", "503 Service Unavailable"},
      {418, "HTTP/1.1 418 \r\n", "418 I'm a teapot"},
      {299, "HTTP/2 299 \r\n", "299"},
      {500, "HTTP/1.0 500   Internal  Error  \r\n", "500 Internal  Error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusText(c.code, ReasonOfStatusLine(c.line)), c.want) << c.line;
  }
  // An ordinary header line is not a status line and yields no reason, so its value cannot be
  // mistaken for one.
  EXPECT_EQ(ReasonOfStatusLine("Content-Type: x\r\n"), "");
}

}  // namespace
}  // namespace apiclient
