// Test helper: the far end of a connection, driven frame by frame, for
// checking the bytes a session sends and feeding it hand-made frames.
//
// Every read and write of the peer has a deadline: when a frame does not come
// (or the session stops taking bytes) within it, the peer closes the
// connection, which ends the blocked call, and the test fails with a message
// that says so, instead of hanging.
//
// Thread safety: one thread drives the peer; its watchdog thread only closes
// the connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "plugin/mux/conn.h"
#include "plugin/mux/frame.h"

namespace muxtest {

struct Frame {
  mux::Header header;
  std::string body;
};

class RawPeer {
 public:
  // Far more than any frame of a working session takes, even under a
  // sanitizer on a loaded machine.
  static constexpr std::chrono::milliseconds kDeadline{20000};

  explicit RawPeer(std::unique_ptr<mux::Conn> conn, std::chrono::milliseconds deadline = kDeadline)
      : conn_(std::move(conn)), deadline_(deadline), watchdog_([this] { Watch(); }) {}

  ~RawPeer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void SendBytes(std::string_view bytes) {
    base::Status st = Bounded("sending " + std::to_string(bytes.size()) + " bytes",
                              [&] { return conn_->Write(bytes); });
    EXPECT_TRUE(st.ok()) << st.error().message();
  }

  void Send(const mux::Header& h, std::string_view body = {}) {
    std::string bytes;
    mux::AppendHeader(h, bytes);
    bytes.append(body);
    SendBytes(bytes);
  }

  // The next frame (a data frame with its body), or nullopt at the end of
  // data (also after the deadline passed, which has failed the test).
  std::optional<Frame> Next() {
    return Bounded("reading a frame", [&]() -> std::optional<Frame> {
      std::string raw(mux::kHeaderSize, '\0');
      if (!ReadExact(raw.data(), raw.size())) return std::nullopt;
      Frame f{mux::DecodeHeader(raw), {}};
      if (f.header.type == static_cast<uint8_t>(mux::FrameType::kData)) {
        f.body.resize(f.header.length);
        if (!ReadExact(f.body.data(), f.body.size())) {
          ADD_FAILURE() << "the connection ended inside a data frame";
          return std::nullopt;
        }
      }
      return f;
    });
  }

  // The next frame, which must be there.
  Frame Expect() {
    std::optional<Frame> f = Next();
    if (!f) {
      ADD_FAILURE() << "expected a frame, got the end of data";
      return Frame{};
    }
    return *f;
  }

  // True when the session closes the connection after the frames before.
  bool AtEnd() { return !Next().has_value(); }

  mux::Conn& conn() { return *conn_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Runs `op`, a blocking call on the connection, under the deadline.
  template <typename Op>
  std::invoke_result_t<Op> Bounded(const std::string& what, Op op) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      due_ = Clock::now() + deadline_;
    }
    cv_.notify_all();
    auto result = op();
    bool expired = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      due_.reset();
      expired = expired_;
      expired_ = false;
    }
    if (expired) {
      ADD_FAILURE() << "raw peer: " << what << " did not end within " << deadline_.count()
                    << " ms; the connection was closed";
    }
    return result;
  }

  // Closes the connection when a bounded call outlives its deadline.
  void Watch() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      if (!due_) {
        cv_.wait(lock);
        continue;
      }
      const Clock::time_point due = *due_;
      if (cv_.wait_until(lock, due) == std::cv_status::timeout && due_ == due) {
        expired_ = true;
        due_.reset();
        lock.unlock();
        conn_->Close();  // safe from any thread; ends the blocked call
        lock.lock();
      }
    }
  }

  bool ReadExact(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      base::Result<size_t> r = conn_->Read(buf + got, n - got);
      if (!r.ok() || *r == 0) return false;
      got += *r;
    }
    return true;
  }

  std::unique_ptr<mux::Conn> conn_;
  const std::chrono::milliseconds deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> due_;  // guarded by mu_: the running call's deadline
  bool expired_ = false;                  // guarded by mu_: it passed, the connection is closed
  bool stopping_ = false;                 // guarded by mu_
  std::thread watchdog_;                  // last: starts once the rest is set
};

}  // namespace muxtest
