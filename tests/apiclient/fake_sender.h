// The scripted httpClient every test above the libcurl sender uses: it
// records every request and answers either with a handler or with replies
// queued in order (a request with no reply left gets a transport error).
//
// Thread safety: safe for concurrent use; a handler may run on several
// threads at once.
#pragma once

#include <deque>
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

  // Answers with the replies queued by Reply, in order.
  FakeSender() = default;
  // Answers every request with `handler`.
  explicit FakeSender(Handler handler) : handler_(std::move(handler)) {}

  // Always answers with this status and body.
  static std::shared_ptr<FakeSender> Replying(int code, std::string status, std::string body) {
    HttpResponse reply{code, std::move(status), std::move(body)};
    return std::make_shared<FakeSender>([reply](const HttpRequest&) { return reply; });
  }
  static std::shared_ptr<FakeSender> Replying(std::string body) {
    return Replying(200, "200 OK", std::move(body));
  }

  // Queues the answer to the next request that finds none queued before it.
  void Reply(base::Result<HttpResponse> r) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back(std::move(r));
  }
  void ReplyJson(std::string body) { Reply(HttpResponse{200, "200 OK", std::move(body)}); }

  base::Result<HttpResponse> Do(const HttpRequest& request) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      if (!handler_) {
        if (replies_.empty()) return base::Error("fake sender: no reply queued");
        base::Result<HttpResponse> r = std::move(replies_.front());
        replies_.pop_front();
        return r;
      }
    }
    return handler_(request);
  }

  // Every request so far, in order.
  std::vector<HttpRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  const Handler handler_;
  mutable std::mutex mu_;
  std::deque<base::Result<HttpResponse>> replies_;  // guarded by mu_
  std::vector<HttpRequest> requests_;               // guarded by mu_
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
