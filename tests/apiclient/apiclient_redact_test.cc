// User information of addresses kept out of messages: the redaction itself,
// and the errors of the sender and the client, where the request's address,
// a proxy setting libcurl quotes, and the base address meet a message.
#include "apiclient/redact.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apiclient/base_url.h"
#include "apiclient/client.h"
#include "apiclient/curl_sender.h"
#include "support/scoped_env.h"

namespace apiclient {
namespace {

using sctest::ScopedEnv;

TEST(RedactURL, OneAddress) {
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:SECRET@proxy.example:3128", "https://***@proxy.example:3128"},
      {"http://user@proxy.example/", "http://***@proxy.example/"},
      {"https://proxy.example:3128/path", "https://proxy.example:3128/path"},
      {"http://user:SECRET@[::1]:8080/API", "http://***@[::1]:8080/API"},
      {"http://[::1]:8080/API", "http://[::1]:8080/API"},
      {"https://us%40er:SE%40CRET@host/", "https://***@host/"},
      {"https://host/API?name=a%40b", "https://host/API?name=a%40b"},
      // Without a scheme, as the proxy variables may be written.
      {"user:SECRET@proxy.example:3128", "***@proxy.example:3128"},
      {"proxy.example:3128", "proxy.example:3128"},
      // Malformed: a "/", a space or a quote in the password, an "@" in it.
      {"http://user:SE/CRET@proxy", "http://***@proxy"},
      {"http://user:SE CRET@proxy", "http://***@proxy"},
      {"http://user:SE'CRET@proxy", "http://***@proxy"},
      {"socks5h://user:SE@CRET@proxy:1080", "socks5h://***@proxy:1080"},
      {"", ""},
      {"not a URL", "not a URL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactURL(c.address), c.want) << c.address;
  }
}

TEST(RedactURLs, EveryURLInAText) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"GET https://user:SECRET@host/API/Tests: Failed to connect",
       "GET https://***@host/API/Tests: Failed to connect"},
      {"Unsupported proxy syntax in 'http://user:SECRET@proxy:99999': Bad port",
       "Unsupported proxy syntax in 'http://***@proxy:99999': Bad port"},
      {"from <ftp://u@a> to \"https://v:w@[2001:db8::1]:443/x\"",
       "from <ftp://***@a> to \"https://***@[2001:db8::1]:443/x\""},
      {"GET https://host/API/Tests?TestID=1: no reply byte for 120 s",
       "GET https://host/API/Tests?TestID=1: no reply byte for 120 s"},
      {"https://us%40er:pw@host and http://127.0.0.1:80/API", "https://***@host and http://127.0.0.1:80/API"},
      // Not URLs: an e-mail address, "://" without a scheme, a bare scheme.
      {"write to admin@example.com", "write to admin@example.com"},
      {"odd ://user:pw@host text", "odd ://user:pw@host text"},
      {"https:// @ nothing", "https:// @ nothing"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactURLs(c.text), c.want) << c.text;
  }
  // Settings given as they are written are found whatever they hold.
  const std::vector<std::string> proxies = {"user:SE CRET@proxy:1", "http://a:b'c@p"};
  EXPECT_EQ(RedactURLs("Unsupported proxy syntax in 'user:SE CRET@proxy:1': x; 'http://a:b'c@p'",
                       proxies),
            "Unsupported proxy syntax in '***@proxy:1': x; 'http://***@p'");
}

// The sender's errors: a proxy setting that libcurl cannot use, and a request
// address with user information that cannot be reached (a closed port).
TEST(RedactedErrors, SenderAndClient) {
  auto sender = NewDefaultHTTPClient();
  const std::string closed = "127.0.0.1:1";
  {
    // A malformed proxy, which libcurl quotes whole in its error text.
    for (const char* proxy : {"http://user:SECRET@[::1", "user:SECRET@proxy.example:99999999"}) {
      SCOPED_TRACE(proxy);
      // Unset first: on Windows both letter cases name one variable.
      ScopedEnv upper("HTTPS_PROXY", std::nullopt);
      ScopedEnv https("https_proxy", proxy);
      auto r = sender->Do(HttpRequest{"GET", "https://" + closed + "/API/Tests", {}, std::nullopt});
      ASSERT_FALSE(r.ok());
      const std::string& m = r.error().message();
      EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
      // libcurl quotes the setting it refused: here without its secret.
      EXPECT_NE(m.find("'" + RedactURL(proxy) + "'"), std::string::npos) << m;
      EXPECT_EQ(m.rfind("GET https://" + closed + "/API/Tests: ", 0), 0u) << m;
    }
  }
  ScopedEnv noProxy("https_proxy", std::nullopt);
  ScopedEnv noProxyUpper("HTTPS_PROXY", std::nullopt);
  ScopedEnv noAll("all_proxy", std::nullopt);
  ScopedEnv noAllUpper("ALL_PROXY", std::nullopt);
  auto r = sender->Do(
      HttpRequest{"GET", "http://user:SECRET@" + closed + "/API/Tests", {}, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("GET http://***@" + closed + "/API/Tests: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos);

  // The client's own check of the address it built, and the base address.
  for (const char* base : {"https://user:SECRET@host /API", "user:SECRET@host/API"}) {
    SCOPED_TRACE(base);
    auto client = NewWithSender(Auth{"u", "k"}, sender, base);
    ASSERT_TRUE(client.ok());
    auto got = (*client)->get("/Tests", nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().find("SECRET"), std::string::npos) << got.error().message();
    EXPECT_NE(got.error().message().find("***@host"), std::string::npos) << got.error().message();
    auto parsed = ParseBaseURL(base);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message().find("SECRET"), std::string::npos) << parsed.error().message();
  }
}

}  // namespace
}  // namespace apiclient
