// The StatusCake API client core: credentials, the client, request building,
// and the single place where every reply is classified.
//
// Every request goes to the base address followed by its path. The base
// address is the constant `kDefaultBaseURL`, unless the environment variable
// STATUSCAKE_API_URL names another deployment: an absolute https URL, or an
// http URL whose host is a loopback address (127.0.0.1, ::1, localhost).
// Anything else makes `New` fail, so credentials never travel in the clear to
// another host.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace apiclient {

class Tests;

inline constexpr std::string_view kDefaultBaseURL = "https://app.statuscake.com/API";
inline constexpr const char* kBaseURLVariable = "STATUSCAKE_API_URL";

// Account credentials handed to `New`.
struct Auth {
  std::string Username;
  std::string Apikey;
};

// Key to list of values, for query strings and form bodies.
// Thread safety: a plain value.
class FormValues {
 public:
  // Replaces whatever `key` held with the single value `value`.
  void Set(std::string_view key, std::string value);
  // Appends `value` to the values of `key`.
  void Add(const std::string& key, std::string value);
  // The first value of `key`, or the empty text.
  std::string Get(const std::string& key) const;
  const std::map<std::string, std::vector<std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // URL form encoding: keys ascending by bytes; "key=value" pairs joined by
  // "&"; A-Z a-z 0-9 - _ . ~ as themselves, space as "+", every other byte as
  // "%XX" with upper-case hex digits.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> entries_;
};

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

// The time limits of the production sender. There is no overall time
// limit: a reply that keeps arriving at the least rate below is waited for
// (the host's own deadline, or a cancelled call, ends the wait; see
// base/cancel.h).
struct SenderLimits {
  // Name lookup, TCP connection, proxy tunnel and TLS handshake together.
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // No byte of the reply arrives for this long after the request was sent
  // (the connection is up) or after the last byte that did.
  std::chrono::milliseconds noProgress{std::chrono::seconds(120)};
  // Fewer reply bytes (status line, headers and body) than this arrive in a
  // noProgress window, counted from the request's sending in consecutive
  // windows: a trickle counts as no progress too (by default about a byte a
  // second), so that a reply cannot hold a request for ever by sending a
  // byte just before each noProgress limit.
  size_t minProgressBytes = 128;
};

// The production sender (libcurl, loaded when the first request is made),
// with the default limits. Connections are reused across requests: the
// sender never holds more connections than the most requests that were in
// flight at once. A request is sent at most once. A plain http address
// (only loopback is allowed, see above) never goes through a proxy; an https
// address follows the proxy environment variables (https_proxy, all_proxy,
// no_proxy, in either letter case).
std::shared_ptr<httpClient> NewDefaultHTTPClient();
std::shared_ptr<httpClient> NewHTTPClient(const SenderLimits& limits);

// Abandons every request in flight in any production sender of the process
// and makes every later one fail at once without sending anything: for the
// process's stop path. A request made for a call that has a cancellation of
// its own (base/cancel.h) is abandoned when that cancellation comes (a
// stopping server cancels its calls), so that the call never answers first.
// Returns without waiting for the transfers to end. Safe to call from any
// thread, more than once.
void AbortTransfers();

// The client as the test endpoints see it. `values` may be absent (nullptr).
// `delete` is a C++ keyword, hence `delete_`.
class apiClient {
 public:
  virtual ~apiClient() = default;
  virtual base::Result<HttpResponse> delete_(std::string_view path, const FormValues* values) = 0;
  virtual base::Result<HttpResponse> get(std::string_view path, const FormValues* values) = 0;
  virtual base::Result<HttpResponse> put(std::string_view path, const FormValues* values) = 0;
};

// One configured client, shared by every resource operation.
// Thread safety: safe for concurrent use; no lock is held during a request.
class Client final : public apiClient {
 public:
  // REQUIRES: `c` not null.
  Client(std::shared_ptr<httpClient> c, std::string username, std::string apiKey,
         std::string baseURL);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The test endpoints of this client, created with the client.
  apiclient::Tests& Tests();

  base::Result<HttpResponse> delete_(std::string_view path, const FormValues* values) override;
  base::Result<HttpResponse> get(std::string_view path, const FormValues* values) override;
  base::Result<HttpResponse> put(std::string_view path, const FormValues* values) override;

  // Builds a request: URL = base + path, plus "?" and the encoded values when
  // `values` is given (even empty); headers "Username" and "API".
  base::Result<HttpRequest> newRequest(std::string_view method, std::string_view path,
                                       const FormValues* values,
                                       std::optional<std::string> body) const;
  // Sends and classifies (status outside 200..299: httpError; a JSON object
  // with ErrNo 0 or absent and a non-empty Error: AuthenticationError).
  base::Result<HttpResponse> doRequest(const HttpRequest& request) const;

  const std::string& baseURL() const { return baseURL_; }

 private:
  std::shared_ptr<httpClient> c_;
  std::string username_;
  std::string apiKey_;
  std::string baseURL_;
  std::unique_ptr<apiclient::Tests> testsClient_;
};

// Validates `auth` (empty Username: "Username" "is required", then empty
// Apikey: "Apikey" "is required") and returns a client with the default sender
// and the base address from the environment (see above). Sends nothing.
base::Result<std::shared_ptr<Client>> New(const Auth& auth);

// The same with a given sender and base address; for tests and tools.
base::Result<std::shared_ptr<Client>> NewWithSender(const Auth& auth,
                                                    std::shared_ptr<httpClient> sender,
                                                    std::string baseURL);

// The base address to use: kDefaultBaseURL without STATUSCAKE_API_URL, its
// value (trailing "/" removed) when acceptable, else an error naming it.
base::Result<std::string> BaseURLFromEnvironment();

// The check behind BaseURLFromEnvironment, on a given value: an absolute
// http or https URL without user information, query or fragment; for http
// the host must be 127.0.0.1, [::1] or localhost. Returns the value with
// trailing "/" removed, or an error whose text names STATUSCAKE_API_URL.
base::Result<std::string> ParseBaseURL(std::string_view value);

}  // namespace apiclient
