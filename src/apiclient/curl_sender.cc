// The production sender, on libcurl. The only file that includes curl.h.
//
// Each request runs on an easy handle of its own, taken from a pool of idle
// handles and given back afterwards. An easy handle keeps its connections
// open between transfers (curl_easy_reset leaves them alone), so sequential
// requests reuse one connection, while concurrent requests run on separate
// handles with no lock held during the transfer: the pool's lock only covers
// taking and returning a handle.
//
// Settings are libcurl's defaults: TLS peer and host verification with the
// system's CA store, proxies from the usual environment variables, redirects
// not followed, no overall time limit. A reply body beyond kMaxReplyBody
// stops the transfer. A request with a body is sent at most once (see
// Upload below).
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/ascii.h"
#include "apiclient/client.h"
#include "apiclient/http_status.h"
#include "platform/platform.h"

namespace apiclient {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

constexpr size_t kMaxIdleHandles = 32;

// libcurl's process-wide initialisation, once, before the first handle.
CURLcode globalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// What one transfer collects.
struct Transfer {
  std::string body;
  std::string reason;  // reason phrase of the last status line
  bool outOfMemory = false;
  bool tooLarge = false;
  size_t declared = 0;  // the last Content-Length within kMaxReplyBody, or 0
};

// The value of a "Content-Length:" header line, or nullopt for any other
// line (or a value that is not a plain decimal number).
std::optional<uint64_t> contentLength(std::string_view line) {
  constexpr std::string_view kName = "content-length:";
  if (line.size() < kName.size() || !ascii::equalFold(line.substr(0, kName.size()), kName)) {
    return std::nullopt;
  }
  std::string_view v = line.substr(kName.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (size * count > kMaxReplyBody - t->body.size()) {
    t->tooLarge = true;
    return 0;  // makes libcurl stop the transfer with a write error
  }
  try {
    // One allocation of the declared size rather than repeated doubling.
    if (t->body.empty() && t->declared > 0) t->body.reserve(t->declared);
    t->body.append(data, size * count);
  } catch (...) {
    t->outOfMemory = true;
    return 0;  // makes libcurl stop the transfer with a write error
  }
  return size * count;
}

// Called for every header line of every reply in the exchange (1xx replies
// and proxy CONNECT replies included); the last status line is the one that
// counts.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    try {
      t->reason = std::string(ReasonOfStatusLine(line));
    } catch (...) {
      t->outOfMemory = true;
      return 0;
    }
  } else if (std::optional<uint64_t> length = contentLength(line)) {
    // A body declared beyond the limit is refused before any of it is read.
    if (*length > kMaxReplyBody) {
      t->tooLarge = true;
      return 0;
    }
    t->declared = static_cast<size_t>(*length);
  }
  return size * count;
}

// A request body as libcurl reads it.
//
// libcurl sends a request again, on a fresh connection, when a reused
// keep-alive connection closes before any reply arrives ("Connection died,
// retrying a fresh connect"). The server may well have acted on the first
// copy: a create sent twice makes two tests. So the body goes out through a
// read callback whose seek callback refuses to rewind; libcurl then cannot
// replay the body and fails the transfer instead, and the caller gets a
// transport error. (A body-less GET or DELETE keeps libcurl's behaviour.)
struct Upload {
  std::string_view bytes;
  size_t sent = 0;
  bool replayRefused = false;  // libcurl wanted to send the body again
};

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, u->bytes.size() - u->sent);
  if (n > 0) std::memcpy(buffer, u->bytes.data() + u->sent, n);
  u->sent += n;
  return n;
}

int onSeek(void* user, curl_off_t /*offset*/, int /*origin*/) {
  static_cast<Upload*>(user)->replayRefused = true;
  return CURL_SEEKFUNC_CANTSEEK;
}

// A header that could not travel as one header line is refused before any
// byte is sent (a line break in a value would start another header).
base::Status checkHeader(const std::string& name, const std::string& value) {
  if (!ascii::isToken(name)) return base::Error("invalid header field name \"" + name + "\"");
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return base::Error("invalid header field value for \"" + name + "\"");
    }
  }
  return base::Status::Ok();
}

// Thread safety: safe for concurrent use; the pool's lock is never held
// during a transfer.
class CurlSender final : public httpClient {
 public:
  CurlSender() = default;
  CurlSender(const CurlSender&) = delete;
  CurlSender& operator=(const CurlSender&) = delete;

  base::Result<HttpResponse> Do(const HttpRequest& request) override {
    if (CURLcode init = globalInit(); init != CURLE_OK) {
      return base::Error(std::string("cannot start the HTTP client: ") + curl_easy_strerror(init));
    }
    auto fail = [&request](std::string_view why) {
      return base::Error(request.method + " " + request.url + ": " + std::string(why));
    };

    Slist headers;
    bool hasContentType = false;
    auto addHeader = [&headers](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) return false;
      static_cast<void>(headers.release());
      headers.reset(grown);
      return true;
    };
    for (const auto& [name, value] : request.headers) {
      if (base::Status s = checkHeader(name, value); !s.ok()) return fail(s.error().message());
      hasContentType = hasContentType || ascii::equalFold(name, "Content-Type");
      // "Name;" is libcurl's way to send a header with an empty value.
      if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
    }
    // No "Expect: 100-continue" round trip; and no content type unless the
    // caller chose one.
    if (!addHeader("Expect:")) return fail("out of memory");
    if (request.body && !hasContentType && !addHeader("Content-Type:")) {
      return fail("out of memory");
    }

    Easy handle = acquire();
    if (!handle) return fail("cannot create an HTTP transfer");
    CURL* h = handle.get();
    Transfer t;
    char errors[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (platform::UseSystemCertificateStore()) {
      curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    Upload upload;
    if (request.body) {
      // An upload of declared length (Content-Length, not chunked) under the
      // request's own method.
      upload.bytes = *request.body;
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.bytes.size()));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &upload);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &onSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      // An empty body has nothing to rewind, so the refusal above cannot stop
      // a second copy; such a request takes a connection of its own, and
      // libcurl only sends again what it sent on a reused one.
      if (upload.bytes.empty()) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    } else if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);

    CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // Forget this call's buffers and callbacks; the connection stays open.
    curl_easy_reset(h);
    release(std::move(handle));

    if (t.outOfMemory) return fail("out of memory while reading the reply");
    if (t.tooLarge) {
      return fail("the reply body is longer than " + std::to_string(kMaxReplyBody) + " bytes");
    }
    if (rc != CURLE_OK && upload.replayRefused) {
      return fail("the connection closed without a reply; the request is not sent again");
    }
    if (rc != CURLE_OK) return fail(errors[0] != '\0' ? errors : curl_easy_strerror(rc));

    HttpResponse reply;
    reply.statusCode = static_cast<int>(code);
    reply.status = StatusText(reply.statusCode, t.reason);
    reply.body = std::move(t.body);
    return reply;
  }

 private:
  Easy acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        Easy h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return Easy(curl_easy_init());
  }

  void release(Easy h) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(std::move(h));
        return;
      }
    }
    // The pool is full: `h` is cleaned up here, outside the lock, closing
    // its connections.
  }

  std::mutex mu_;
  std::vector<Easy> idle_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<httpClient> NewDefaultHTTPClient() { return std::make_shared<CurlSender>(); }

}  // namespace apiclient
