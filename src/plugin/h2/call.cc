#include "plugin/h2/call.h"

#include <cassert>
#include <utility>

namespace plugin::h2 {

ReplyBudget::ReplyBudget(size_t max_bytes) : max_(max_bytes) { assert(max_bytes > 0); }

bool ReplyBudget::Take(size_t bytes) {
  // Compare and swap, so that concurrent takers cannot pass the bound
  // together.
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held > 0 && held + bytes > max_) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void ReplyBudget::Give(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

ReplyQueue::ReplyQueue(size_t max_bytes, std::function<void()> wake, std::shared_ptr<ReplyBudget> shared)
    : own_(max_bytes), shared_(std::move(shared)), wake_(std::move(wake)) {}

bool ReplyQueue::PushMessage(int32_t stream_id, std::string framed) {
  const size_t n = framed.size();
  if (!own_.Take(n)) return false;
  if (shared_ && !shared_->Take(n)) {
    own_.Give(n);
    return false;
  }
  ReplyEvent e;
  e.stream_id = stream_id;
  e.kind = ReplyEvent::Kind::kMessage;
  e.message = std::move(framed);
  if (!Push(std::move(e))) {
    Release(n);
    return false;
  }
  return true;
}

bool ReplyQueue::PushFinish(int32_t stream_id, GrpcStatus status) {
  ReplyEvent e;
  e.stream_id = stream_id;
  e.kind = ReplyEvent::Kind::kFinish;
  e.status = std::move(status);
  return Push(std::move(e));
}

bool ReplyQueue::Push(ReplyEvent e) {
  // The wake-up is made under the lock, so that none is in progress once
  // Close() has returned (the owner may be gone then).
  const std::lock_guard lock(mu_);
  if (closed_) return false;
  const bool was_empty = events_.empty();
  events_.push_back(std::move(e));
  if (was_empty && wake_) wake_();
  return true;
}

std::vector<ReplyEvent> ReplyQueue::Take() {
  const std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

void ReplyQueue::Release(size_t bytes) {
  if (bytes == 0) return;
  own_.Give(bytes);
  if (shared_) shared_->Give(bytes);
}

void ReplyQueue::Close() {
  std::vector<ReplyEvent> dropped;
  {
    const std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(events_);
  }
  for (const auto& e : dropped) Release(e.message.size());
}

bool Call::Write(std::string_view message) const {
  if (state_->finished.load(std::memory_order_acquire) || cancelled()) return false;
  return state_->replies->PushMessage(state_->stream_id, FrameMessage(message));
}

void Call::Finish(GrpcStatus status) const {
  if (state_->finished.exchange(true, std::memory_order_acq_rel)) return;
  (void)state_->replies->PushFinish(state_->stream_id, std::move(status));
}

void Call::Reply(std::string_view message) const {
  if (Write(message)) {
    Finish(GrpcStatus::Ok());
  } else {
    Finish(GrpcStatus{StatusCode::kResourceExhausted, "the connection holds too many reply bytes"});
  }
}

void Methods::AddUnary(std::string path, UnaryHandler handler) {
  assert(!path.empty() && path[0] == '/' && !Find(path));
  methods_.emplace_back(std::move(path), Method{std::move(handler), nullptr});
}

void Methods::AddStreaming(std::string path, StreamHandler handler) {
  assert(!path.empty() && path[0] == '/' && !Find(path));
  methods_.emplace_back(std::move(path), Method{nullptr, std::move(handler)});
}

const Methods::Method* Methods::Find(std::string_view path) const {
  for (const auto& [p, m] : methods_) {
    if (p == path) return &m;
  }
  return nullptr;
}

}  // namespace plugin::h2
