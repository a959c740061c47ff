// An httpClient for tests: records every request and answers with canned
// replies in order; a request with no reply left gets a transport error.
// Also a capture of plain log lines and helpers to read form bodies.
//
// Thread safety: FakeSender is safe for concurrent use; LogCapture is for one
// test at a time.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "base/log.h"
#include "plugin/definition/definition.h"

namespace statuscake::testing {

inline constexpr char kBaseURL[] = "https://example.invalid/API";

// A reply with the given status and body.
inline apiclient::HttpResponse HttpReply(int code, std::string status, std::string body) {
  apiclient::HttpResponse r;
  r.statusCode = code;
  r.status = std::move(status);
  r.body = std::move(body);
  return r;
}

class FakeSender final : public apiclient::httpClient {
 public:
  void Reply(base::Result<apiclient::HttpResponse> r) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back(std::move(r));
  }
  void ReplyJson(std::string body) { Reply(HttpReply(200, "200 OK", std::move(body))); }

  std::vector<apiclient::HttpRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  base::Result<apiclient::HttpResponse> Do(const apiclient::HttpRequest& request) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    if (replies_.empty()) return base::Error("fake sender: no reply queued");
    base::Result<apiclient::HttpResponse> r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::deque<base::Result<apiclient::HttpResponse>> replies_;
  std::vector<apiclient::HttpRequest> requests_;
};

// A configured client over `sender`, as the provider's meta value.
inline Meta MetaWith(const std::shared_ptr<FakeSender>& sender) {
  auto client = apiclient::NewWithSender({"user1", "key1"}, sender, kBaseURL);
  if (!client.ok()) return Meta();
  return Meta(std::move(client).value());
}

// Collects plain log lines (without their time prefix) while alive.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogWriter([this](std::string_view bytes) {
      std::string text(bytes);
      constexpr size_t kPrefix = sizeof("YYYY/MM/DD HH:MM:SS ") - 1;
      if (text.size() >= kPrefix) text.erase(0, kPrefix);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines_.push_back(std::move(text));
    });
  }
  ~LogCapture() {
    base::SetLogWriter([](std::string_view bytes) {
      std::fwrite(bytes.data(), 1, bytes.size(), stderr);
      std::fflush(stderr);
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// The keys of a form body, in the order they appear.
inline std::vector<std::string> FormKeys(const std::string& body) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    keys.push_back(pair.substr(0, pair.find('=')));
    start = end + 1;
  }
  return keys;
}

// The raw (still escaped) value of `key` in a form body, or "<absent>".
inline std::string FormValue(const std::string& body, const std::string& key) {
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = end + 1;
  }
  return "<absent>";
}

}  // namespace statuscake::testing
