// The StatusCake API client core: credentials, the client, request building,
// and the single place where every reply is classified.
//
// Every request goes to the base address (base_url.h) followed by its path;
// a base address from the environment that base_url.h refuses makes `New`
// fail, so credentials never travel in the clear to another host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/form_values.h"
#include "apiclient/sender.h"
#include "base/result.h"

namespace apiclient {

class Tests;

// Account credentials handed to `New`.
struct Auth {
  std::string Username;
  std::string Apikey;
};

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
// and the base address from the environment (base_url.h). Sends nothing.
base::Result<std::shared_ptr<Client>> New(const Auth& auth);

// The same with a given sender and base address; for tests and tools.
base::Result<std::shared_ptr<Client>> NewWithSender(const Auth& auth,
                                                    std::shared_ptr<httpClient> sender,
                                                    std::string baseURL);

}  // namespace apiclient
