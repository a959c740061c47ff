// The production sender, on libcurl. With curl_api.{h,cc} the only files
// that include curl.h.
//
// libcurl is reached through the table of curl_api.h, loaded when the first
// request is made. Each request runs on a handle of its own (an easy handle
// and the multi handle that drives it), taken from a pool of idle handles
// and given back afterwards. A handle keeps its connection open between
// transfers, so sequential requests reuse one connection, while concurrent
// requests run on separate handles with no lock held during the transfer:
// the pool's lock only covers taking and returning a handle. Every handle
// whose transfer completed is kept (one that failed has lost its connection
// and is closed), so the pool is as large as the most requests that were
// ever in flight at once, and the sender never holds more connections than
// that.
//
// Settings: TLS peer and host verification with the system's CA store;
// proxies from the usual environment variables for https, none for http
// (plain http is only allowed to loopback, and credentials never travel in
// clear text through a proxy); redirects not followed; no overall time limit
// but a connect time limit and a limit on the time without progress: no
// reply byte, or fewer than a few in a window (SenderLimits). The window is
// kept here rather than by libcurl's low-speed limit, whose time-out would
// look like the connect one and which counts in whole seconds. A request is
// sent at most once: libcurl's own second attempt on a reused connection
// that died is refused. A success reply's body beyond kMaxReplyBody stops
// the transfer; the body of any other reply is not kept (its status is the
// answer).
//
// The transfer loop wakes at least every kPollInterval to look at the
// process-wide abort (AbortTransfers) and the no-progress limit, and asks the
// current call whether it was cancelled (base/cancel.h) once per
// kPollInterval; AbortTransfers also wakes every transfer in flight at once.
// A transfer made for a call with a cancellation of its own ends with that
// call's cancellation, which the stop of the server brings.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/ascii.h"
#include "apiclient/curl_sender.h"
#include "apiclient/curl_api.h"
#include "apiclient/http_status.h"
#include "apiclient/redact.h"
#include "base/cancel.h"
#include "platform/platform.h"

namespace apiclient {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{200};
constexpr std::chrono::milliseconds kStoppingPollInterval{10};

// The body of a reply outside 200..299 is read and dropped so that the
// connection can carry the next request; beyond this many bytes the
// connection is given up instead.
constexpr size_t kMaxDroppedBody = size_t{64} * 1024;

bool isSuccess(int code) { return code >= 200 && code <= 299; }

// "30 s", "1500 ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Every transfer in flight in the process, so that AbortTransfers can wake
// them; and the abort itself, which is for good.
class InFlight {
 public:
  static InFlight& Get() {
    static InFlight* const registry = new InFlight();  // never destroyed: used until exit
    return *registry;
  }

  // Registers `multi`; false once the process has aborted its transfers.
  bool Enter(const CurlApi* api, CURLM* multi) {
    std::lock_guard<std::mutex> lock(mu_);
    if (aborted_) return false;
    api_ = api;
    multis_.insert(multi);
    return true;
  }

  void Leave(CURLM* multi) {
    std::lock_guard<std::mutex> lock(mu_);
    multis_.erase(multi);
  }

  bool aborted() const { return aborted_.load(std::memory_order_relaxed); }

  void AbortAll() {
    std::lock_guard<std::mutex> lock(mu_);
    aborted_ = true;
    // curl_multi_wakeup may be called from any thread while another polls;
    // a multi leaves the set (under this lock) before it is destroyed.
    for (CURLM* m : multis_) static_cast<void>(api_->multi_wakeup(m));
  }

 private:
  std::mutex mu_;
  std::atomic<bool> aborted_{false};  // set under mu_, read without it
  const CurlApi* api_ = nullptr;     // guarded by mu_
  std::set<CURLM*> multis_;          // guarded by mu_
};

// What one transfer collects.
struct Transfer {
  std::string body;
  int code = 0;        // status code of the last status line
  std::string reason;  // its reason phrase
  bool headersDone = false;  // every header of a final (not 1xx) reply arrived
  size_t declared = 0;       // the Content-Length of a success reply, or 0
  size_t dropped = 0;        // body bytes of a reply outside 200..299
  bool outOfMemory = false;
  bool tooLarge = false;
  int attempts = 0;           // times libcurl started to send the request
  bool resendRefused = false;  // libcurl wanted to send it once more
  Clock::time_point lastByte;  // when the request was sent, or the last reply byte
  // The current no-progress window: when it began (the request's sending,
  // then the end of the previous window) and the reply bytes since.
  Clock::time_point windowStart;
  size_t windowBytes = 0;
};

// Counts `n` reply bytes that just arrived.
void progressed(Transfer& t, size_t n) {
  t.lastByte = Clock::now();
  t.windowBytes += n;
}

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
  const size_t n = size * count;
  progressed(*t, n);
  if (!isSuccess(t->code)) {
    t->dropped += n;
    return t->dropped > kMaxDroppedBody ? 0 : n;  // 0 stops the transfer
  }
  if (n > kMaxReplyBody - t->body.size()) {
    t->tooLarge = true;
    return 0;  // makes libcurl stop the transfer with a write error
  }
  try {
    // One allocation of the declared size rather than repeated doubling.
    if (t->body.empty() && t->declared > 0) t->body.reserve(t->declared);
    t->body.append(data, n);
  } catch (...) {
    t->outOfMemory = true;
    return 0;
  }
  return n;
}

// Called for every header line of every reply in the exchange (1xx replies
// included; a proxy's reply to CONNECT is kept out); the last status line is
// the one that counts.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  progressed(*t, line.size());
  if (line.starts_with("HTTP/")) {
    t->code = CodeOfStatusLine(line);
    t->headersDone = false;
    t->declared = 0;
    try {
      t->reason = std::string(ReasonOfStatusLine(line));
    } catch (...) {
      t->outOfMemory = true;
      return 0;
    }
  } else if (line == "\r\n" || line == "\n") {
    t->headersDone = t->code >= 200;
  } else if (std::optional<uint64_t> length = contentLength(line); length && isSuccess(t->code)) {
    // A success body declared beyond the limit is refused before any of it
    // is read.
    if (*length > kMaxReplyBody) {
      t->tooLarge = true;
      return 0;
    }
    t->declared = static_cast<size_t>(*length);
  }
  return size * count;
}

// libcurl sends a request again, on a fresh connection, when a reused
// keep-alive connection closes before any reply arrives ("Connection died,
// retrying a fresh connect"). The server may well have acted on the first
// copy: a create sent twice makes two tests, a delete sent twice reports
// that the test does not exist. This callback runs each time libcurl is about
// to send the request and refuses every time after the first; the caller gets
// a transport error instead.
int onPrerequest(void* user, char* /*remoteIp*/, char* /*localIp*/, int /*remotePort*/,
                 int /*localPort*/) {
  auto* t = static_cast<Transfer*>(user);
  // The wait for the reply starts here.
  t->lastByte = Clock::now();
  t->windowStart = t->lastByte;
  t->windowBytes = 0;
  if (++t->attempts == 1) return CURL_PREREQFUNC_OK;
  t->resendRefused = true;
  return CURL_PREREQFUNC_ABORT;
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

// libcurl's options through the table, with the argument types that its
// variadic setter expects.
CURLcode setLong(const CurlApi& api, CURL* h, CURLoption o, long v) { return api.easy_setopt(h, o, v); }
CURLcode setOffset(const CurlApi& api, CURL* h, CURLoption o, curl_off_t v) {
  return api.easy_setopt(h, o, v);
}
CURLcode setText(const CurlApi& api, CURL* h, CURLoption o, const char* v) {
  return api.easy_setopt(h, o, v);
}
CURLcode setPointer(const CurlApi& api, CURL* h, CURLoption o, void* v) {
  return api.easy_setopt(h, o, v);
}

// An easy handle with the multi handle that drives it, the state its
// callbacks write and the options that never change, set once.
// Thread safety: one transfer at a time.
class Handle {
 public:
  static std::unique_ptr<Handle> Make(const CurlApi& api, const SenderLimits& limits) {
    std::unique_ptr<Handle> h(new Handle(api));
    if (h->easy == nullptr || h->multi == nullptr) return nullptr;
    CURL* e = h->easy;
    setLong(api, e, CURLOPT_NOSIGNAL, 1L);
    setLong(api, e, CURLOPT_SSL_VERIFYPEER, 1L);
    setLong(api, e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (platform::UseSystemCertificateStore()) {
      setLong(api, e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    setLong(api, e, CURLOPT_FOLLOWLOCATION, 0L);
    setLong(api, e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    setLong(api, e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    api.easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    setPointer(api, e, CURLOPT_WRITEDATA, &h->transfer);
    api.easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    setPointer(api, e, CURLOPT_HEADERDATA, &h->transfer);
    api.easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrerequest);
    setPointer(api, e, CURLOPT_PREREQDATA, &h->transfer);
    setPointer(api, e, CURLOPT_ERRORBUFFER, h->errors);
    return h;
  }

  ~Handle() {
    if (easy != nullptr) api.easy_cleanup(easy);
    if (multi != nullptr) api.multi_cleanup(multi);  // closes the connection
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  const CurlApi& api;
  CURL* easy;
  CURLM* multi;
  Transfer transfer;
  char errors[CURL_ERROR_SIZE] = {0};

 private:
  explicit Handle(const CurlApi& a) : api(a), easy(a.easy_init()), multi(a.multi_init()) {}
};

// The proxy settings libcurl reads for an https address, as written: its
// error texts quote one it cannot use verbatim.
std::vector<std::string> proxySettings() {
  std::vector<std::string> out;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (std::optional<std::string> v = platform::GetEnv(name)) out.push_back(std::move(*v));
  }
  return out;
}

// Why the loop gave up on a transfer, when it did.
enum class Abandoned { no, stopping, cancelled, stalled, trickling };

// Whether the transfer `t`, whose request went out, has made too little
// progress by `now`: silent for a whole window (stalled), or fewer than the
// least byte count in one (trickling). Starts the next window when the
// current one is full.
Abandoned checkProgress(Transfer& t, const SenderLimits& limits, Clock::time_point now) {
  if (now - t.lastByte >= limits.noProgress) return Abandoned::stalled;
  if (now - t.windowStart < limits.noProgress) return Abandoned::no;
  if (t.windowBytes < limits.minProgressBytes) return Abandoned::trickling;
  t.windowStart = now;
  t.windowBytes = 0;
  return Abandoned::no;
}

// Thread safety: safe for concurrent use; the pool's lock is never held
// during a transfer.
class CurlSender final : public httpClient {
 public:
  explicit CurlSender(const SenderLimits& limits) : limits_(limits) {}
  CurlSender(const CurlSender&) = delete;
  CurlSender& operator=(const CurlSender&) = delete;

  base::Result<HttpResponse> Do(const HttpRequest& request) override {
    // Every error names the request; no user name or password of an
    // address (the request's, a proxy's in libcurl's text) goes with it.
    auto fail = [&request](std::string_view why) {
      std::vector<std::string> addresses = proxySettings();
      addresses.push_back(request.url);
      return base::Error(
          RedactURLs(request.method + " " + request.url + ": " + std::string(why), addresses));
    };
    base::Result<const CurlApi*> loaded = LoadCurl();
    if (!loaded.ok()) return fail(loaded.error().message());
    const CurlApi& api = **loaded;

    struct SlistDeleter {
      const CurlApi* api;
      void operator()(curl_slist* l) const noexcept { api->slist_free_all(l); }
    };
    std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&api});
    bool hasContentType = false;
    auto addHeader = [&](const std::string& line) {
      curl_slist* grown = api.slist_append(headers.get(), line.c_str());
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

    std::unique_ptr<Handle> handle = acquire(api);
    if (!handle) return fail("cannot create an HTTP transfer");
    CURL* e = handle->easy;
    Transfer& t = handle->transfer;
    t = Transfer{};
    handle->errors[0] = '\0';

    setText(api, e, CURLOPT_URL, request.url.c_str());
    // "" turns proxies off whatever the environment says; nullptr restores
    // libcurl's reading of the environment.
    const bool plainHttp = request.url.size() >= 5 && ascii::equalFold(request.url.substr(0, 5), "http:");
    setText(api, e, CURLOPT_PROXY, plainHttp ? "" : nullptr);
    setLong(api, e, CURLOPT_HTTPGET, 1L);  // forgets the previous request's method and body
    if (request.body) {
      // A body of declared length (Content-Length, not chunked), sent from
      // memory under the request's own method.
      setOffset(api, e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      setText(api, e, CURLOPT_POSTFIELDS, request.body->data());
    }
    setText(api, e, CURLOPT_CUSTOMREQUEST, request.method == "GET" ? nullptr : request.method.c_str());
    setPointer(api, e, CURLOPT_HTTPHEADER, headers.get());

    Abandoned abandoned = Abandoned::no;
    std::string_view cancelReason;
    CURLcode rc = CURLE_OK;
    const char* multiError = nullptr;
    if (!InFlight::Get().Enter(&api, handle->multi)) {
      abandoned = Abandoned::stopping;
    } else {
      const base::CallCancellation* cancellation = base::CurrentCallCancellation();
      Clock::time_point nextCancellationCheck = Clock::now() + kPollInterval;
      CURLMcode mc = api.multi_add_handle(handle->multi, e);
      while (mc == CURLM_OK) {
        int running = 0;
        mc = api.multi_perform(handle->multi, &running);
        if (mc != CURLM_OK) break;
        if (running == 0) {
          int queued = 0;
          CURLMsg* msg = api.multi_info_read(handle->multi, &queued);
          if (msg != nullptr && msg->msg == CURLMSG_DONE) rc = msg->data.result;
          break;
        }
        // A request made for a call that has its own cancellation ends with
        // that call: the stopping server cancels every call, and a call that
        // ended before its cancellation would still send a reply. Until the
        // cancellation comes, it is asked at every short wake.
        const bool stopping = InFlight::Get().aborted();
        if (stopping && cancellation == nullptr) {
          abandoned = Abandoned::stopping;
          break;
        }
        const Clock::time_point now = Clock::now();
        // Asking the call whether it was cancelled costs far more than a
        // look at the clock; a request that is answered at once never asks.
        if (cancellation != nullptr && (stopping || now >= nextCancellationCheck)) {
          nextCancellationCheck = now + kPollInterval;
          cancelReason = cancellation->Reason();
          if (!cancelReason.empty()) {
            abandoned = Abandoned::cancelled;
            break;
          }
        }
        if (t.attempts > 0) {
          abandoned = checkProgress(t, limits_, now);
          if (abandoned != Abandoned::no) break;
        }
        const auto wait = stopping ? kStoppingPollInterval : kPollInterval;
        mc = api.multi_poll(handle->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      }
      if (mc != CURLM_OK) multiError = api.multi_strerror(mc);
      // Removing a transfer that has not ended closes its connection.
      static_cast<void>(api.multi_remove_handle(handle->multi, e));
      InFlight::Get().Leave(handle->multi);
    }
    // Forget this call's buffers, which the handle must not keep pointing at.
    setPointer(api, e, CURLOPT_HTTPHEADER, nullptr);
    setText(api, e, CURLOPT_POSTFIELDS, nullptr);
    const std::string errors = handle->errors;
    Transfer done = std::move(t);
    // A handle whose transfer failed or was abandoned has lost its
    // connection; only one that completed one is worth keeping.
    if (abandoned == Abandoned::no && multiError == nullptr && rc == CURLE_OK) {
      release(std::move(handle));
    }

    // A reply outside 200..299 is answered by its status, whatever became of
    // its body.
    if (done.headersDone && !isSuccess(done.code)) {
      return HttpResponse{done.code, StatusText(done.code, done.reason), std::string()};
    }
    switch (abandoned) {
      case Abandoned::no: break;
      case Abandoned::stopping: return fail("abandoned: the plug-in is stopping");
      case Abandoned::cancelled: return fail(std::string(cancelReason) + "; the request was abandoned");
      case Abandoned::stalled:
        return fail("no reply byte for " + durationText(limits_.noProgress) +
                    "; the request was abandoned");
      case Abandoned::trickling:
        return fail("fewer than " + std::to_string(limits_.minProgressBytes) + " reply bytes in " +
                    durationText(limits_.noProgress) + "; the request was abandoned");
    }
    if (multiError != nullptr) return fail(multiError);
    if (done.outOfMemory) return fail("out of memory while reading the reply");
    if (done.tooLarge) {
      return fail("the reply body is longer than " + std::to_string(kMaxReplyBody) + " bytes");
    }
    if (done.resendRefused) {
      return fail("the connection closed without a reply; the request is not sent again");
    }
    const std::string curlText = !errors.empty() ? errors : api.easy_strerror(rc);
    // No time limit but the connect one is set, so a time-out is a connect.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return fail("no connection within " + durationText(limits_.connect) + " (" + curlText + ")");
    }
    if (rc != CURLE_OK) return fail(curlText);
    return HttpResponse{done.code, StatusText(done.code, done.reason), std::move(done.body)};
  }

 private:
  std::unique_ptr<Handle> acquire(const CurlApi& api) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Handle> h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return Handle::Make(api, limits_);
  }

  void release(std::unique_ptr<Handle> h) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(std::move(h));
  }

  const SenderLimits limits_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<httpClient> NewHTTPClient(const SenderLimits& limits) {
  return std::make_shared<CurlSender>(limits);
}

std::shared_ptr<httpClient> NewDefaultHTTPClient() { return NewHTTPClient(SenderLimits{}); }

void AbortTransfers() { InFlight::Get().AbortAll(); }

}  // namespace apiclient
