/*
 * Joins two in-memory connection ends with a pair of bounded pipes, one for each direction. A
 * write on one end appends to the pipe the other end reads from, blocking while it is full; a read
 * blocks while it is empty. Each pipe has one mutex and one condition variable shared by readers
 * and writers, so changes wake all waiters and each rechecks its own condition.
 */
#include "memory_conn.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <string>

namespace mux {
namespace {

// One direction: bytes from a writing end to a reading end.
class Pipe {
 public:
  explicit Pipe(size_t capacity) : capacity_(capacity) {}

  // Fills `parts` in order with what is there, as a socket's scattered read.
  base::Result<size_t> Read(std::span<const std::span<char>> parts) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return Available() > 0 || writer_closed_ || reader_closed_; });
    // Checked before the data, so once the reading end is closed, bytes still buffered are no
    // longer delivered. A closed writer does not stop reads until the buffer is drained.
    if (reader_closed_) return base::Error("connection closed");
    size_t k = 0;
    for (std::span<char> p : parts) {
      // With 5 bytes available and parts of 3 and 4, the first takes 3 and the second the
      // remaining 2; any later part takes 0.
      size_t take = std::min(p.size(), Available());
      std::memcpy(p.data(), data_.data() + head_, take);
      head_ += take;
      k += take;
    }
    if (k == 0) return size_t{0};  // writer closed and everything read
    if (head_ == data_.size()) {
      data_.clear();
      head_ = 0;
    }
    cv_.notify_all();
    return k;
  }

  base::Status Write(std::string_view bytes) {
    std::unique_lock lock(mu_);
    while (!bytes.empty()) {
      // A write larger than the free space goes in pieces as the reader makes room, so one that
      // fails may already have delivered its first part.
      cv_.wait(lock, [&] { return Available() < capacity_ || writer_closed_ || reader_closed_; });
      if (writer_closed_) return base::Error("connection closed");
      if (reader_closed_) return base::Error("broken pipe");
      size_t k = std::min(bytes.size(), capacity_ - Available());
      // Drops the read prefix only once it is at least half of the string, so an erase never moves
      // more bytes than it removes: with 100 bytes and 60 read, 40 move.
      if (head_ > 0 && head_ >= data_.size() / 2) {
        data_.erase(0, head_);
        head_ = 0;
      }
      data_.append(bytes.data(), k);
      bytes.remove_prefix(k);
      cv_.notify_all();
    }
    return base::Status::Ok();
  }

  void CloseWriter() {
    std::lock_guard lock(mu_);
    writer_closed_ = true;
    cv_.notify_all();
  }

  void CloseReader() {
    std::lock_guard lock(mu_);
    reader_closed_ = true;
    cv_.notify_all();
  }

 private:
  size_t Available() const { return data_.size() - head_; }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;  // guarded by mu_; bytes before head_ are already read
  size_t head_ = 0;   // guarded by mu_
  bool writer_closed_ = false;  // guarded by mu_
  bool reader_closed_ = false;  // guarded by mu_
};

class MemoryConn final : public Conn {
 public:
  MemoryConn(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryConn() override { Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    const std::span<char> part(buf, n);
    return in_->Read(std::span(&part, 1));
  }
  base::Result<size_t> ReadParts(std::span<const std::span<char>> parts) override {
    return in_->Read(parts);
  }
  base::Status Write(std::string_view bytes) override { return out_->Write(bytes); }
  // Closes this end's side of both pipes, which also wakes calls blocked on either. The destructor
  // calls it again, harmlessly, since it only sets flags.
  void Close() override {
    in_->CloseReader();
    out_->CloseWriter();
  }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

}  // namespace

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> MemoryConnPair(size_t capacity) {
  auto a_to_b = std::make_shared<Pipe>(capacity);
  auto b_to_a = std::make_shared<Pipe>(capacity);
  // The pipes are passed crosswise, so what one end writes is what the other reads. Both ends
  // share ownership, so a pipe outlives whichever end is destroyed first.
  return {std::make_unique<MemoryConn>(b_to_a, a_to_b), std::make_unique<MemoryConn>(a_to_b, b_to_a)};
}

}  // namespace mux
