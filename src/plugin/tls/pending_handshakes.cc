#include "plugin/tls/pending_handshakes.h"

#include <algorithm>
#include <array>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "plugin/tls/openssl_support.h"
#include "plugin/tls/tls_internal.h"

namespace plugin {
namespace {

using Clock = PendingHandshakes::Clock;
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
// Descriptors the pending handshakes leave free under the open-file limit.
constexpr uint64_t kDescriptorsKept = 256;

// A string's heap block, if it has one.
size_t HeapBytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() : 0; }

}  // namespace

struct PendingHandshakes::Pending {
  uint64_t id = 0;  // the poller's token is kTokenTag | id
  platform::Socket socket;
  Clock::time_point deadline;
  Clock::time_point progressed;  // when the client last sent something, or was added
  bool has_tls = false;          // the TLS library's state exists
  std::string first;             // the client's first record as far as it came
  size_t first_size = 0;         // that record's whole size, once its header is in
  Ssl ssl;
  BIO* record_bio = nullptr;  // the first record, read by the library until it is used up (owned by `ssl`)
  uint64_t read_by_tls = 0;   // what the library has read from the socket itself
  uint32_t waiting = Poller::kReadable;
  size_t cost = kEntryCost;
};

PendingHandshakes::Limits PendingHandshakes::DefaultLimits() {
  Limits limits;
  if (std::optional<uint64_t> files = platform::OpenFileLimit()) {
    const uint64_t room = *files > 2 * kDescriptorsKept ? *files - kDescriptorsKept : *files / 2;
    limits.max_pending = static_cast<size_t>(std::min<uint64_t>(kMaxPending, std::max<uint64_t>(room, 1)));
  }
  return limits;
}

PendingHandshakes::PendingHandshakes(std::shared_ptr<const TlsServer> tls, platform::Poller& poller, Ready ready,
                                     std::string log_prefix, Limits limits)
    : tls_(std::move(tls)),
      poller_(poller),
      ready_(std::move(ready)),
      log_prefix_(std::move(log_prefix)),
      limits_(limits) {}

base::Result<std::unique_ptr<PendingHandshakes>> PendingHandshakes::Create(std::shared_ptr<const TlsServer> tls,
                                                                           platform::Poller& poller, Ready ready,
                                                                           std::string log_prefix, Limits limits) {
  if (!tls || !ready) return base::Error("tls handshakes: no TLS server or no taker for completed handshakes");
  return std::unique_ptr<PendingHandshakes>(
      new PendingHandshakes(std::move(tls), poller, std::move(ready), std::move(log_prefix), limits));
}

PendingHandshakes::~PendingHandshakes() { CloseAll(); }

PendingHandshakes::ProgressKey PendingHandshakes::KeyOf(const Pending& p) { return {p.has_tls, p.progressed, p.id}; }

void PendingHandshakes::Add(platform::Socket accepted, Clock::time_point deadline, Clock::time_point now) {
  if (!accepted.PrepareForEventLoop().ok()) {
    Report(Outcome::kFailed, "tls handshake: the connection failed");
    return;
  }
  MakeRoom(kEntryCost, /*keep=*/nullptr, /*for_one_more=*/true);
  auto owned = std::make_unique<Pending>();
  Pending& p = *owned;
  p.id = next_id_++;
  p.socket = std::move(accepted);
  p.deadline = deadline;
  p.progressed = now;
  if (auto added = poller_.Add(p.socket, Poller::kReadable, kTokenTag | p.id); !added.ok()) {
    Report(Outcome::kFailed, "tls handshake: " + added.error().message());
    return;
  }
  by_deadline_.emplace(p.deadline, p.id);
  by_progress_.insert(KeyOf(p));
  memory_ += p.cost;
  by_id_.emplace(p.id, std::move(owned));
  // A client sends its first record as soon as it has connected: it is
  // often there already.
  Step(p, now);
}

void PendingHandshakes::OnEvent(const Poller::Event& event, Clock::time_point now) {
  auto it = by_id_.find(event.token & ~kTokenTag);
  if (it != by_id_.end()) Step(*it->second, now);  // (gone: closed earlier)
}

void PendingHandshakes::OnTimer(Clock::time_point now) {
  while (!by_deadline_.empty() && by_deadline_.begin()->first <= now) {
    Close(*by_id_.at(by_deadline_.begin()->second), Outcome::kExpired, "tls handshake: timed out");
  }
  log_.Flush(now);
}

std::optional<Clock::time_point> PendingHandshakes::NextTimer() const {
  std::optional<Clock::time_point> next = log_.NextFlush();
  if (!by_deadline_.empty() && (!next || by_deadline_.begin()->first < *next)) next = by_deadline_.begin()->first;
  return next;
}

void PendingHandshakes::CloseAll() {
  while (!by_id_.empty()) Close(*by_id_.begin()->second, Outcome::kStopped, {});
}

PendingHandshakes::Counts PendingHandshakes::counts() const {
  Counts c = counts_;
  c.pending = by_id_.size();
  c.memory = memory_;
  return c;
}

// Moves the handshake on as far as the bytes that are there allow.
void PendingHandshakes::Step(Pending& p, Clock::time_point now) {
  if (!p.has_tls) {
    if (!ReadFirstRecord(p, now)) return;
    if (!StartTls(p)) return;
  }
  Drive(p, now);
}

// Reads what has come of the client's first record; true once it is all
// there. (False too when the connection was closed here.)
bool PendingHandshakes::ReadFirstRecord(Pending& p, Clock::time_point now) {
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
    counts_.received += static_cast<uint64_t>(n);
    Progressed(p, now);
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

// Makes the TLS library's state, reading the first record from memory and
// writing to the socket.
bool PendingHandshakes::StartTls(Pending& p) {
  Ssl ssl(SSL_new(tls_->impl().ctx.get()));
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
  by_progress_.erase(KeyOf(p));
  p.has_tls = true;
  by_progress_.insert(KeyOf(p));
  return Recost(p, record_bytes, kTlsStateCost);
}

void PendingHandshakes::Drive(Pending& p, Clock::time_point now) {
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
      Progressed(p, now);
    }
  }
  switch (error) {
    case SSL_ERROR_NONE: return Complete(p);
    case SSL_ERROR_WANT_READ: return WaitFor(p, Poller::kReadable);
    case SSL_ERROR_WANT_WRITE: return WaitFor(p, Poller::kWritable);
    default: Close(p, Outcome::kFailed, openssl::CryptoError("tls handshake").message());
  }
}

void PendingHandshakes::WaitFor(Pending& p, uint32_t events) {
  if (p.waiting == events) return;
  if (auto changed = poller_.Modify(p.socket, events, kTokenTag | p.id); !changed.ok()) {
    Close(p, Outcome::kFailed, "tls handshake: " + changed.error().message());
    return;
  }
  p.waiting = events;
}

void PendingHandshakes::Complete(Pending& p) {
  SSL_clear_mode(p.ssl.get(), SSL_MODE_RELEASE_BUFFERS);
  poller_.Remove(p.socket);
  platform::Socket socket = std::move(p.socket);
  Ssl ssl = std::move(p.ssl);
  const Clock::time_point deadline = p.deadline;
  Forget(p);
  ++counts_.completed;
  ready_(NewTlsStream(std::move(socket), std::move(ssl)), deadline);
}

void PendingHandshakes::Progressed(Pending& p, Clock::time_point now) {
  by_progress_.erase(KeyOf(p));
  p.progressed = now;
  by_progress_.insert(KeyOf(p));
}

// Counts `p` at its new size (a block of `before` bytes became one of
// `after`), making room first by closing others; false when `p` itself had
// to be closed.
bool PendingHandshakes::Recost(Pending& p, size_t before, size_t after) {
  if (after > before) MakeRoom(after - before, &p, /*for_one_more=*/false);
  if (after > before && memory_ + (after - before) > limits_.max_memory) {
    Close(p, Outcome::kEvicted, EvictedText());
    return false;
  }
  memory_ = memory_ + after - before;
  p.cost = p.cost + after - before;
  return true;
}

// Closes the handshakes with the least progress (never `keep`) until
// `extra` bytes fit under the memory limit, and with `for_one_more` one more
// handshake fits under the count.
void PendingHandshakes::MakeRoom(size_t extra, const Pending* keep, bool for_one_more) {
  auto over = [&] {
    return memory_ + extra > limits_.max_memory || (for_one_more && by_id_.size() >= limits_.max_pending);
  };
  while (over()) {
    auto victim = by_progress_.begin();
    if (keep != nullptr && victim != by_progress_.end() && std::get<2>(*victim) == keep->id) ++victim;
    if (victim == by_progress_.end()) return;
    Close(*by_id_.at(std::get<2>(*victim)), Outcome::kEvicted, EvictedText());
  }
}

std::string PendingHandshakes::EvictedText() const {
  return "tls handshake: closed before it finished, to make room for other connections (" +
         std::to_string(by_id_.size()) + " handshakes pending, " + std::to_string(memory_ / 1024) + " KiB)";
}

void PendingHandshakes::Close(Pending& p, Outcome outcome, const std::string& text) {
  poller_.Remove(p.socket);
  Forget(p);
  Report(outcome, text);
}

void PendingHandshakes::Report(Outcome outcome, const std::string& text) {
  switch (outcome) {
    case Outcome::kFailed:
      ++counts_.failed;
      log_.Write("failed", log_prefix_ + text);
      break;
    case Outcome::kExpired:
      ++counts_.expired;
      log_.Write("expired", log_prefix_ + text);
      break;
    case Outcome::kEvicted:
      ++counts_.evicted;
      log_.Write("evicted", log_prefix_ + text);
      break;
    case Outcome::kStopped: break;
  }
}

// Drops `p` from the table (its socket is closed, its state freed).
void PendingHandshakes::Forget(Pending& p) {
  by_deadline_.erase({p.deadline, p.id});
  by_progress_.erase(KeyOf(p));
  memory_ -= p.cost;
  by_id_.erase(p.id);  // destroys p
}

}  // namespace plugin
