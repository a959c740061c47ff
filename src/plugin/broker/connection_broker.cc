#include "plugin/broker/connection_broker.h"

#include "base/thread.h"

namespace plugin {

ConnectionBroker::ConnectionBroker(std::chrono::milliseconds keep_for, size_t max_pending)
    : keep_for_(keep_for), max_pending_(max_pending) {}

ConnectionBroker::~ConnectionBroker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (expiry_.joinable()) expiry_.join();
}

void ConnectionBroker::EraseLocked(std::map<uint32_t, Entry>::iterator it) {
  by_expiry_.erase({it->second.expires, it->first});
  table_.erase(it);
}

base::Status ConnectionBroker::Announce(BrokerAnnouncement a) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!expiry_.joinable()) {
    base::Result<std::thread> started = base::StartThread([this] { ExpireLoop(); });
    if (!started.ok()) return started.error();
    expiry_ = std::move(started).value();
  }
  uint32_t id = a.service_id;
  if (auto old = table_.find(id); old != table_.end()) {
    EraseLocked(old);
  } else if (table_.size() >= max_pending_) {
    EraseLocked(table_.find(by_expiry_.begin()->second));
  }
  auto expires = Clock::now() + keep_for_;
  table_.emplace(id, Entry{std::move(a), expires});
  auto key = by_expiry_.insert({expires, id}).first;
  // The expiry task sleeps until the earliest expiry; only a new earliest
  // one needs to wake it.
  if (key == by_expiry_.begin()) cv_.notify_all();
  return base::Status::Ok();
}

std::optional<BrokerAnnouncement> ConnectionBroker::Take(uint32_t service_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(service_id);
  if (it == table_.end() || it->second.expires <= Clock::now()) return std::nullopt;
  BrokerAnnouncement a = std::move(it->second.announcement);
  EraseLocked(it);
  return a;
}

size_t ConnectionBroker::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return table_.size();
}

void ConnectionBroker::ExpireLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
      table_.erase(by_expiry_.begin()->second);
      by_expiry_.erase(by_expiry_.begin());
    }
    if (by_expiry_.empty()) {
      cv_.wait(lock);
    } else {
      // A copy: while this thread waits, another may erase the earliest
      // entry (taken, or dropped to make room), and the wait reads its
      // deadline again when it wakes.
      const Clock::time_point deadline = by_expiry_.begin()->first;
      cv_.wait_until(lock, deadline);
    }
  }
}

}  // namespace plugin
