// The client: credentials check, request building, sending and the
// classification of every reply.
#include "apiclient/client.h"

#include <utility>

#include "apiclient/ascii.h"
#include "apiclient/base_url.h"
#include "apiclient/curl_sender.h"
#include "apiclient/errors.h"
#include "apiclient/redact.h"
#include "apiclient/responses.h"
#include "apiclient/tests.h"

namespace apiclient {
namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii::equalFold(s.substr(0, prefix.size()), prefix);
}

// Whether `body` could hold a member named Error in any letter case: it has
// those five letters in a row (in any case), or a \u escape, which could
// spell them. A reply without either cannot be an error object, so the probe
// need not parse it; the service's ordinary replies (details, lists, update
// results) never carry the word, and the probe's full parse of each of them
// was a tenth of the work of an apply.
bool mayNameError(std::string_view body) {
  // One pass; only a backslash or an E (in either case) needs a closer look.
  const size_t n = body.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = body[i];
    if (c == '\\') {
      if (i + 1 < n && body[i + 1] == 'u') return true;
    } else if ((c | 0x20) == 'e' && i + 5 <= n && ascii::equalFold(body.substr(i, 5), "error")) {
      return true;
    }
  }
  return false;
}

// The checks the HTTP layer would make before sending anything.
base::Status checkRequest(std::string_view method, std::string_view url) {
  if (!ascii::isToken(method)) {
    return base::Error("invalid request method \"" + std::string(method) + "\"");
  }
  std::string_view rest;
  if (startsWithFold(url, "https://")) {
    rest = url.substr(8);
  } else if (startsWithFold(url, "http://")) {
    rest = url.substr(7);
  } else {
    return base::Error("invalid request URL \"" + RedactURL(url) +
                       "\": not an absolute http or https URL");
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?') {
    return base::Error("invalid request URL \"" + RedactURL(url) + "\": no host");
  }
  for (char c : url) {
    if (ascii::isSpaceOrControl(c)) {
      return base::Error("invalid request URL \"" + RedactURL(url) +
                         "\": contains a space or control character");
    }
  }
  return base::Status::Ok();
}

base::Status validate(const Auth& auth) {
  ValidationError e;
  if (auth.Username.empty()) e.entries.emplace_back("Username", "is required");
  if (auth.Apikey.empty()) e.entries.emplace_back("Apikey", "is required");
  if (e.entries.empty()) return base::Status::Ok();
  return base::Error::Of(std::move(e));
}

}  // namespace

Client::Client(std::shared_ptr<httpClient> c, std::string username, std::string apiKey,
               std::string baseURL)
    : c_(std::move(c)),
      username_(std::move(username)),
      apiKey_(std::move(apiKey)),
      baseURL_(std::move(baseURL)),
      testsClient_(newTests(this)) {}

Client::~Client() = default;

apiclient::Tests& Client::Tests() { return *testsClient_; }

base::Result<HttpRequest> Client::newRequest(std::string_view method, std::string_view path,
                                             const FormValues* values,
                                             std::optional<std::string> body) const {
  HttpRequest r;
  r.method = std::string(method);
  r.url = baseURL_;
  r.url += path;
  if (values != nullptr) {
    r.url += '?';
    r.url += values->Encode();
  }
  RETURN_IF_ERROR(checkRequest(r.method, r.url));
  r.body = std::move(body);
  r.headers.emplace_back("Username", username_);
  r.headers.emplace_back("API", apiKey_);
  return r;
}

base::Result<HttpResponse> Client::doRequest(const HttpRequest& request) const {
  ASSIGN_OR_RETURN(HttpResponse reply, c_->Do(request));
  if (reply.statusCode < 200 || reply.statusCode > 299) {
    return base::Error::Of(httpError{reply.status, reply.statusCode});
  }
  autheticationErrorResponse probe;
  if (mayNameError(reply.body) && readAuthenticationErrorResponse(reply.body, &probe).ok() &&
      probe.ErrNo == 0 && !probe.Error.empty()) {
    return base::Error::Of(
        AuthenticationError{probe.ErrNo, std::move(probe.Error), std::move(reply.body)});
  }
  return reply;
}

base::Result<HttpResponse> Client::get(std::string_view path, const FormValues* values) {
  ASSIGN_OR_RETURN(HttpRequest r, newRequest("GET", path, values, std::nullopt));
  return doRequest(r);
}

base::Result<HttpResponse> Client::delete_(std::string_view path, const FormValues* values) {
  ASSIGN_OR_RETURN(HttpRequest r, newRequest("DELETE", path, values, std::nullopt));
  return doRequest(r);
}

base::Result<HttpResponse> Client::put(std::string_view path, const FormValues* values) {
  std::string body = values != nullptr ? values->Encode() : std::string();
  ASSIGN_OR_RETURN(HttpRequest r, newRequest("PUT", path, nullptr, std::move(body)));
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return doRequest(r);
}

base::Result<std::shared_ptr<Client>> NewWithSender(const Auth& auth,
                                                    std::shared_ptr<httpClient> sender,
                                                    std::string baseURL) {
  RETURN_IF_ERROR(validate(auth));
  return std::make_shared<Client>(std::move(sender), auth.Username, auth.Apikey,
                                  std::move(baseURL));
}

base::Result<std::shared_ptr<Client>> New(const Auth& auth) {
  RETURN_IF_ERROR(validate(auth));
  ASSIGN_OR_RETURN(std::string baseURL, BaseURLFromEnvironment());
  return NewWithSender(auth, NewDefaultHTTPClient(), std::move(baseURL));
}

}  // namespace apiclient
