// The connection broker's table: the host announces, on the broker's
// StartStream stream, connections it offers by service id; each
// announcement is kept for a while for a local party that wants it, then
// dropped. The table holds at most a fixed number of announcements (a
// stream that announces without end must not take the process's memory):
// when it is full, a new service id pushes out the announcement that would
// have expired first. Expiry follows an index ordered by time, so each
// announcement costs O(log n) however large the table. No RPC library here:
// the broker's stream (plugin/h2services/plugin_services.h) feeds this
// table.
//
// Thread safety: ConnectionBroker is safe for concurrent use; its table has
// a lock of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/result.h"

namespace plugin {

struct BrokerAnnouncement {
  uint32_t service_id = 0;
  std::string network;
  std::string address;
};

class ConnectionBroker {
 public:
  static constexpr size_t kDefaultMaxPending = 1024;

  // REQUIRES: max_pending > 0.
  explicit ConnectionBroker(std::chrono::milliseconds keep_for = std::chrono::seconds(5),
                            size_t max_pending = kDefaultMaxPending);
  ~ConnectionBroker();  // stops the expiry task
  ConnectionBroker(const ConnectionBroker&) = delete;
  ConnectionBroker& operator=(const ConnectionBroker&) = delete;

  // Keeps `a` under its service id (replacing an older one) until taken or
  // until `keep_for` has passed. With `max_pending` announcements kept
  // already, the one that expires first makes room. The first announcement
  // starts the expiry task; while the system refuses its thread, the
  // announcement is not kept and the refusal ("cannot start a thread: ...")
  // is returned (the next announcement tries again).
  base::Status Announce(BrokerAnnouncement a);

  // Takes the announcement kept for `service_id`, if any.
  std::optional<BrokerAnnouncement> Take(uint32_t service_id);

  size_t pending() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    BrokerAnnouncement announcement;
    Clock::time_point expires;
  };
  using ExpiryKey = std::pair<Clock::time_point, uint32_t>;
  void EraseLocked(std::map<uint32_t, Entry>::iterator it);
  void ExpireLoop();

  const std::chrono::milliseconds keep_for_;
  const size_t max_pending_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Entry> table_;  // guarded by mu_
  std::set<ExpiryKey> by_expiry_;    // guarded by mu_; one key per table_ entry
  bool stopping_ = false;            // guarded by mu_
  std::thread expiry_;               // started with the first announcement
};

}  // namespace plugin
