#include "plugin/tls/handshake_loop.h"

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <tuple>
#include <unordered_map>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/log.h"
#include "base/thread.h"
#include "plugin/tls/openssl_support.h"
#include "plugin/tls/tls_internal.h"

namespace plugin {
namespace {

using Clock = HandshakeLoop::Clock;
using platform::Poller;

// What a pending handshake is counted at besides the bytes it holds: the
// entry, its places in the indexes, the poller's registration.
constexpr size_t kEntryCost = 512;
// The TLS library's state for one server handshake in progress, after the
// client's first flight (with its buffers released between reads): about
// 50 KiB with the P-521 identity, measured with the allocator's counts.
constexpr size_t kTlsStateCost = size_t{52} * 1024;
// A TLS record: content type, version, length, then at most 2^14 bytes of
// plaintext (a client's first flight is plaintext).
constexpr size_t kRecordHeader = 5;
constexpr unsigned char kHandshakeRecord = 22;
constexpr size_t kMaxPlaintext = 16384;
// Work done per round of the loop, so that a burst of new connections and
// a burst of ready ones take turns.
constexpr size_t kEventsPerWait = 256;
constexpr size_t kAdmittedPerRound = 256;
// Descriptors the pending handshakes leave free under the open-file limit.
constexpr uint64_t kDescriptorsKept = 256;

// A string's heap block, if it has one.
size_t HeapBytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() : 0; }

}  // namespace

struct HandshakeLoop::Pending {
  uint64_t id = 0;
  platform::Socket socket;
  Clock::time_point deadline;
  Clock::time_point progressed;  // when the client last sent something, or was accepted
  bool has_tls = false;          // the TLS library's state exists
  std::string first;             // the client's first record as far as it came
  size_t first_size = 0;         // that record's whole size, once its header is in
  Ssl ssl;
  BIO* record_bio = nullptr;  // the first record, read by the library until it is used up (owned by `ssl`)
  uint64_t read_by_tls = 0;   // what the library has read from the socket itself
  uint32_t waiting = Poller::kReadable;
  size_t cost = kEntryCost;
};

// The pending handshakes, with their indexes; used by the loop's thread
// only.
struct HandshakeLoop::Table {
  enum class Outcome { kFailed, kExpired, kEvicted, kStopped };
  using ProgressKey = std::tuple<bool, Clock::time_point, uint64_t>;  // least progress first

  explicit Table(HandshakeLoop& loop) : loop(loop) {}

  HandshakeLoop& loop;
  std::unordered_map<uint64_t, std::unique_ptr<Pending>> by_id;
  std::set<std::pair<Clock::time_point, uint64_t>> by_deadline;
  std::set<ProgressKey> by_progress;
  size_t memory = 0;
  uint64_t next_id = 0;

  static ProgressKey KeyOf(const Pending& p) { return {p.has_tls, p.progressed, p.id}; }

  void Published() {
    loop.memory_.store(memory);
    loop.table_size_.store(by_id.size());
  }

  void Admit(platform::Socket socket, Clock::time_point deadline) {
    if (!socket.PrepareForEventLoop().ok()) {
      Report(Outcome::kFailed, "tls handshake: the connection failed");
      return;
    }
    MakeRoom(kEntryCost, /*keep=*/nullptr, /*for_one_more=*/true);
    auto owned = std::make_unique<Pending>();
    Pending& p = *owned;
    p.id = next_id++;
    p.socket = std::move(socket);
    p.deadline = deadline;
    p.progressed = Clock::now();
    if (auto added = loop.poller_->Add(p.socket, Poller::kReadable, p.id); !added.ok()) {
      Report(Outcome::kFailed, "tls handshake: " + added.error().message());
      return;
    }
    by_deadline.emplace(p.deadline, p.id);
    by_progress.insert(KeyOf(p));
    memory += p.cost;
    by_id.emplace(p.id, std::move(owned));
    Published();
    // A client sends its first record as soon as it has connected: it is
    // often there already.
    Step(p);
  }

  void OnEvent(const Poller::Event& ev) {
    auto it = by_id.find(ev.token);
    if (it != by_id.end()) Step(*it->second);  // (gone: closed earlier in this round)
  }

  // Closes the handshakes whose deadline has passed.
  void Expire(Clock::time_point now) {
    while (!by_deadline.empty() && by_deadline.begin()->first <= now) {
      Close(*by_id.at(by_deadline.begin()->second), Outcome::kExpired, "tls handshake: timed out");
    }
  }

  std::optional<Clock::time_point> NextDeadline() const {
    if (by_deadline.empty()) return std::nullopt;
    return by_deadline.begin()->first;
  }

  void CloseAll() {
    while (!by_id.empty()) Close(*by_id.begin()->second, Outcome::kStopped, {});
  }

 private:
  // Moves the handshake on as far as the bytes that are there allow.
  void Step(Pending& p) {
    if (!p.has_tls) {
      if (!ReadFirstRecord(p)) return;
      if (!StartTls(p)) return;
    }
    Drive(p);
  }

  // Reads what has come of the client's first record; true once it is all
  // there. (False too when the connection was closed here.)
  bool ReadFirstRecord(Pending& p) {
    std::array<char, kRecordHeader + kMaxPlaintext> buf;
    for (;;) {
      const size_t want = (p.first_size != 0 ? p.first_size : kRecordHeader) - p.first.size();
      if (want == 0) return true;
      const long n = p.socket.TryRead(buf.data(), want);
      if (n == platform::Socket::kWouldBlock) return false;
      if (n == 0) {
        Close(p, Outcome::kFailed, "tls handshake: the client closed the connection");
        return false;
      }
      if (n < 0) {
        Close(p, Outcome::kFailed, "tls handshake: the connection failed");
        return false;
      }
      loop.received_.fetch_add(static_cast<uint64_t>(n));
      Progressed(p);
      const size_t before = HeapBytes(p.first);
      p.first.append(buf.data(), static_cast<size_t>(n));
      if (!Recost(p, before, HeapBytes(p.first))) return false;
      if (p.first_size == 0 && p.first.size() == kRecordHeader) {
        const auto* h = reinterpret_cast<const unsigned char*>(p.first.data());
        const size_t length = (size_t{h[3]} << 8) | h[4];
        // Anything but a handshake record of a possible size goes to the
        // library as it is, which refuses it in its own words.
        p.first_size = h[0] == kHandshakeRecord && length <= kMaxPlaintext ? kRecordHeader + length : kRecordHeader;
      }
    }
  }

  // Makes the TLS library's state, reading the first record from memory
  // and writing to the socket.
  bool StartTls(Pending& p) {
    Ssl ssl(SSL_new(loop.tls_->impl().ctx.get()));
    BIO* record = BIO_new(BIO_s_mem());
    BIO* out = BIO_new_socket(static_cast<int>(p.socket.get()), BIO_NOCLOSE);
    if (!ssl || !record || !out || BIO_write(record, p.first.data(), static_cast<int>(p.first.size())) <= 0) {
      BIO_free(record);
      BIO_free(out);
      Close(p, Outcome::kFailed, openssl::CryptoError("tls handshake").message());
      return false;
    }
    // Used up, the record reads as "try again", not as the end of data.
    BIO_set_mem_eof_return(record, -1);
    SSL_set_bio(ssl.get(), record, out);
    SSL_set_accept_state(ssl.get());
    // Buffers go back while the handshake waits for the client.
    SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
    // The record's bytes are the library's now: its buffer goes, the
    // library's state comes.
    const size_t record_bytes = HeapBytes(p.first);
    std::string().swap(p.first);
    p.ssl = std::move(ssl);
    p.record_bio = record;
    by_progress.erase(KeyOf(p));
    p.has_tls = true;
    by_progress.insert(KeyOf(p));
    return Recost(p, record_bytes, kTlsStateCost);
  }

  void Drive(Pending& p) {
    SSL* ssl = p.ssl.get();
    int ret = 0;
    int error = SSL_ERROR_NONE;
    for (;;) {
      ERR_clear_error();
      ret = SSL_do_handshake(ssl);
      error = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, ret);
      if (p.record_bio == nullptr || BIO_ctrl_pending(p.record_bio) != 0) break;
      // The first record is used up: from now on the library reads the
      // socket itself.
      BIO* in = BIO_new_socket(static_cast<int>(p.socket.get()), BIO_NOCLOSE);
      if (in == nullptr) {
        Close(p, Outcome::kFailed, openssl::CryptoError("tls handshake").message());
        return;
      }
      SSL_set0_rbio(ssl, in);  // frees the memory BIO
      p.record_bio = nullptr;
      if (error != SSL_ERROR_WANT_READ) break;
    }
    if (p.record_bio == nullptr) {
      const uint64_t read = BIO_number_read(SSL_get_rbio(ssl));
      if (read > p.read_by_tls) {
        p.read_by_tls = read;
        Progressed(p);
      }
    }
    switch (error) {
      case SSL_ERROR_NONE: return Complete(p);
      case SSL_ERROR_WANT_READ: return WaitFor(p, Poller::kReadable);
      case SSL_ERROR_WANT_WRITE: return WaitFor(p, Poller::kWritable);
      default: Close(p, Outcome::kFailed, openssl::CryptoError("tls handshake").message());
    }
  }

  void WaitFor(Pending& p, uint32_t events) {
    if (p.waiting == events) return;
    if (auto changed = loop.poller_->Modify(p.socket, events, p.id); !changed.ok()) {
      Close(p, Outcome::kFailed, "tls handshake: " + changed.error().message());
      return;
    }
    p.waiting = events;
  }

  void Complete(Pending& p) {
    SSL_clear_mode(p.ssl.get(), SSL_MODE_RELEASE_BUFFERS);
    loop.poller_->Remove(p.socket);
    platform::Socket socket = std::move(p.socket);
    Ssl ssl = std::move(p.ssl);
    const Clock::time_point deadline = p.deadline;
    Forget(p);
    loop.completed_.fetch_add(1);
    loop.ready_(NewTlsConn(std::move(socket), std::move(ssl)), deadline);
  }

  void Progressed(Pending& p) {
    by_progress.erase(KeyOf(p));
    p.progressed = Clock::now();
    by_progress.insert(KeyOf(p));
  }

  // Counts `p` at its new size (a block of `before` bytes became one of
  // `after`), making room first by closing others; false when `p` itself had
  // to be closed.
  bool Recost(Pending& p, size_t before, size_t after) {
    if (after > before) MakeRoom(after - before, &p, /*for_one_more=*/false);
    if (after > before && memory + (after - before) > loop.limits_.max_memory) {
      Close(p, Outcome::kEvicted, EvictedText());
      return false;
    }
    memory = memory + after - before;
    p.cost = p.cost + after - before;
    Published();
    return true;
  }

  // Closes the handshakes with the least progress (never `keep`) until
  // `extra` bytes fit under the memory limit, and with `for_one_more` one
  // more handshake fits under the count.
  void MakeRoom(size_t extra, const Pending* keep, bool for_one_more) {
    auto over = [&] {
      return memory + extra > loop.limits_.max_memory || (for_one_more && by_id.size() >= loop.limits_.max_pending);
    };
    while (over()) {
      auto victim = by_progress.begin();
      if (keep != nullptr && victim != by_progress.end() && std::get<2>(*victim) == keep->id) ++victim;
      if (victim == by_progress.end()) return;
      Close(*by_id.at(std::get<2>(*victim)), Outcome::kEvicted, EvictedText());
    }
  }

  std::string EvictedText() const {
    return "tls handshake: closed before it finished, to make room for other connections (" +
           std::to_string(by_id.size()) + " handshakes pending, " + std::to_string(memory / 1024) + " KiB)";
  }

  void Close(Pending& p, Outcome outcome, const std::string& text) {
    loop.poller_->Remove(p.socket);
    Forget(p);
    Report(outcome, text);
  }

  void Report(Outcome outcome, const std::string& text) {
    switch (outcome) {
      case Outcome::kFailed:
        loop.failed_.fetch_add(1);
        loop.log_.Write("failed", loop.log_prefix_ + text);
        break;
      case Outcome::kExpired:
        loop.expired_.fetch_add(1);
        loop.log_.Write("expired", loop.log_prefix_ + text);
        break;
      case Outcome::kEvicted:
        loop.evicted_.fetch_add(1);
        loop.log_.Write("evicted", loop.log_prefix_ + text);
        break;
      case Outcome::kStopped: break;
    }
  }

  // Drops `p` from the table (its socket is closed, its state freed).
  void Forget(Pending& p) {
    by_deadline.erase({p.deadline, p.id});
    by_progress.erase(KeyOf(p));
    memory -= p.cost;
    by_id.erase(p.id);  // destroys p
    Published();
  }
};

HandshakeLoop::Limits HandshakeLoop::DefaultLimits() {
  Limits limits;
  if (std::optional<uint64_t> files = platform::OpenFileLimit()) {
    const uint64_t room = *files > 2 * kDescriptorsKept ? *files - kDescriptorsKept : *files / 2;
    limits.max_pending = static_cast<size_t>(std::min<uint64_t>(kMaxPending, std::max<uint64_t>(room, 1)));
  }
  return limits;
}

HandshakeLoop::HandshakeLoop(std::shared_ptr<const TlsServer> tls, Ready ready, std::string log_prefix, Limits limits,
                             std::unique_ptr<platform::Poller> poller)
    : tls_(std::move(tls)),
      ready_(std::move(ready)),
      log_prefix_(std::move(log_prefix)),
      limits_(limits),
      poller_(std::move(poller)),
      table_(std::make_unique<Table>(*this)) {}

base::Result<std::unique_ptr<HandshakeLoop>> HandshakeLoop::Start(std::shared_ptr<const TlsServer> tls, Ready ready,
                                                                  std::string log_prefix, Limits limits) {
  ASSIGN_OR_RETURN(std::unique_ptr<platform::Poller> poller, platform::Poller::Create());
  std::unique_ptr<HandshakeLoop> loop(
      new HandshakeLoop(std::move(tls), std::move(ready), std::move(log_prefix), limits, std::move(poller)));
  ASSIGN_OR_RETURN(loop->thread_, base::StartThread([raw = loop.get()] { raw->Run(); }));
  return loop;
}

HandshakeLoop::~HandshakeLoop() { Stop(); }

void HandshakeLoop::Add(platform::Socket socket, Clock::time_point deadline) {
  platform::Socket dropped;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // `socket` closes here
    // The loop takes the queue in rounds; should it fall this far behind,
    // the connection that waited longest goes.
    if (queued_.size() >= limits_.max_pending) {
      dropped = std::move(queued_.front().first);
      queued_.pop_front();
    }
    wake = queued_.empty();
    queued_.emplace_back(std::move(socket), deadline);
  }
  if (dropped.valid()) {
    evicted_.fetch_add(1);
    log_.Write("evicted", log_prefix_ + "tls handshake: closed before it started, to make room for other connections");
  }
  if (wake) poller_->Wake();
}

void HandshakeLoop::Stop() {
  std::call_once(stopped_, [this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    poller_->Wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    queued_.clear();
  });
}

HandshakeLoop::Counts HandshakeLoop::counts() const {
  Counts c;
  c.completed = completed_.load();
  c.failed = failed_.load();
  c.expired = expired_.load();
  c.evicted = evicted_.load();
  c.received = received_.load();
  c.memory = memory_.load();
  std::lock_guard lock(mu_);
  c.pending = table_size_.load();
  c.queued = queued_.size();
  return c;
}

void HandshakeLoop::Run() {
  std::array<Poller::Event, kEventsPerWait> events;
  std::vector<std::pair<platform::Socket, Clock::time_point>> arrived;
  for (;;) {
    bool more_queued = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      const size_t take = std::min(queued_.size(), kAdmittedPerRound);
      for (size_t i = 0; i < take; ++i) {
        arrived.push_back(std::move(queued_.front()));
        queued_.pop_front();
      }
      more_queued = !queued_.empty();
    }
    for (auto& [socket, deadline] : arrived) table_->Admit(std::move(socket), deadline);
    arrived.clear();

    const Clock::time_point now = Clock::now();
    table_->Expire(now);
    log_.Flush(now);
    int timeout_ms = -1;
    if (more_queued) {
      timeout_ms = 0;
    } else {
      std::optional<Clock::time_point> next = table_->NextDeadline();
      std::optional<Clock::time_point> flush = log_.NextFlush();
      if (flush && (!next || *flush < *next)) next = flush;
      if (next) {
        // Rounded up, so that the deadline has passed when the wait ends;
        // at most a minute at a time.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        timeout_ms = static_cast<int>(std::clamp<int64_t>(wait, 0, 60000));
      }
    }
    base::Result<size_t> ready = poller_->Wait(events, timeout_ms);
    if (!ready.ok()) {
      log_.Write("poll", log_prefix_ + "tls handshakes: " + ready.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (size_t i = 0; i < *ready; ++i) table_->OnEvent(events[i]);
  }
  table_->CloseAll();
}

}  // namespace plugin
