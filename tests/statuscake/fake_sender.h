// The provider's tests over the shared fake sender (tests/apiclient): the
// configured meta value over it, a capture of plain log lines and helpers to
// read form bodies.
//
// Thread safety: LogCapture is for one test at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../apiclient/fake_sender.h"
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

using apiclient::testing::FakeSender;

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
