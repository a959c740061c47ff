// A scripted httpClient for tests: records every request and answers with a
// handler. Thread safety: safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"

namespace apiclient::testing {

class FakeSender final : public httpClient {
 public:
  using Handler = std::function<base::Result<HttpResponse>(const HttpRequest&)>;

  explicit FakeSender(Handler handler) : handler_(std::move(handler)) {}

  // Always answers with this status and body.
  static std::shared_ptr<FakeSender> Replying(int code, std::string status, std::string body) {
    HttpResponse reply{code, std::move(status), std::move(body)};
    return std::make_shared<FakeSender>([reply](const HttpRequest&) { return reply; });
  }
  static std::shared_ptr<FakeSender> Replying(std::string body) {
    return Replying(200, "200 OK", std::move(body));
  }

  base::Result<HttpResponse> Do(const HttpRequest& request) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    return handler_(request);
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

inline constexpr const char* kTestBase = "https://api.example.test/API";

// A client over `sender` with the credentials "user" and "key".
inline std::shared_ptr<Client> clientOver(std::shared_ptr<httpClient> sender) {
  auto c = NewWithSender(Auth{"user", "key"}, std::move(sender), kTestBase);
  return c.ok() ? c.value() : nullptr;
}

// The value of header `name` (exact name), or "<absent>".
inline std::string headerOf(const HttpRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

}  // namespace apiclient::testing
