// What the client sends and gets back, and the interface of the HTTP
// sender that carries it (the production one: curl_sender.h; tests give
// fakes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace apiclient {

// One request as the sender sees it.
struct HttpRequest {
  std::string method;  // "GET", "PUT", "DELETE"
  std::string url;     // absolute
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with its length declared
};

// One reply, its body read whole into memory.
struct HttpResponse {
  int statusCode = 0;
  std::string status;  // code and reason phrase, e.g. "404 Not Found"
  std::string body;
};

// The largest reply body a sender accepts. Replies of the test API are a few
// kilobytes; a body beyond this could not travel back to the host inside a
// state or a diagnostic either (the host takes messages up to 4 MiB), and it
// is not buffered without bound.
inline constexpr size_t kMaxReplyBody = size_t{4} * 1024 * 1024;

// The abstract sender. Implementations must be safe for concurrent use and
// hold no lock while a request is in flight.
class httpClient {
 public:
  virtual ~httpClient() = default;
  // Sends `request`; a transport failure (name lookup, connection, TLS, a
  // broken body, a body longer than kMaxReplyBody) is an error, any status is
  // a response.
  virtual base::Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

}  // namespace apiclient
