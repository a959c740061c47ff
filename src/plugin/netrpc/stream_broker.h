// The StreamBroker of one multiplexed connection: hands out stream numbers
// and matches the further streams of the connection to the parties that wait
// for them.
//
// Every further stream begins with its number as 4 bytes, little-endian; the
// side that accepts the stream writes the same 4 bytes back before anything
// else. Streams the host opens are filed under their number until a taker
// claims them (AcceptId); one that nobody claims within the wait is removed
// and closed. Of two streams filed under one number at once, the one the
// host opened later is kept and the other closed. A taker that waits longer
// than the wait fails with "timeout waiting for accept". Dial opens a stream
// toward the host under a number the host handed out and checks the host's
// acknowledgement.
//
// Thread safety: safe for concurrent use. Run() runs once, on a task of its
// own; Close() may be called at any moment and makes every blocked call
// return. The session must outlive the broker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "plugin/mux/deadline.h"
#include "plugin/mux/session.h"
#include "plugin/mux/stream.h"
#include "plugin/rpc/task_group.h"

namespace plugin::netrpc {

inline constexpr std::string_view kAcceptTimeoutText = "timeout waiting for accept";

class StreamBroker {
 public:
  struct Options {
    // How long a filed stream waits for its taker, a taker for its stream,
    // a new stream for its number, and Dial for the acknowledgement.
    mux::Clock::duration wait = std::chrono::seconds(5);
    // Streams whose number is being read or that wait for a taker, at most;
    // the broker stops accepting while this many are pending.
    size_t max_pending = 256;
  };

  explicit StreamBroker(mux::Session& session) : StreamBroker(session, Options{}) {}
  StreamBroker(mux::Session& session, Options options);
  // Closes (as Close) and waits for the tasks that file streams.
  ~StreamBroker();
  StreamBroker(const StreamBroker&) = delete;
  StreamBroker& operator=(const StreamBroker&) = delete;

  // The next stream number: 1, 2, 3, ...
  uint32_t NextId() { return next_id_.fetch_add(1) + 1; }

  // Accepts every further stream of the session, reads its number and files
  // it, until the session ends. After Close() every stream is closed at once.
  void Run();

  // Waits for the host's stream numbered `id`, acknowledges it and returns
  // it. Fails with kAcceptTimeoutText when it does not come within the
  // wait, and with mux::SessionClosed when the broker closes first.
  base::Result<std::shared_ptr<mux::Stream>> AcceptId(uint32_t id);

  // Opens a stream to the host numbered `id` and checks its acknowledgement:
  // "bad ack: %d (expected %d)" when the host answers another number.
  base::Result<std::shared_ptr<mux::Stream>> Dial(uint32_t id);

  // Ends Run(), fails the blocked and later AcceptId calls, and closes every
  // filed stream. Idempotent.
  void Close();

 private:
  struct Filed {
    std::shared_ptr<mux::Stream> stream;
    uint64_t arrival = 0;  // the stream's place in the order of arrival
  };

  // Reads the number of `stream` (the `arrival`-th stream accepted), files
  // it and, unless claimed in time, removes and closes it.
  void File(const std::shared_ptr<mux::Stream>& stream, uint64_t arrival);

  mux::Session& session_;
  const Options options_;
  std::atomic<uint32_t> next_id_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, Filed> filed_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_

  uint64_t arrivals_ = 0;  // streams accepted so far; only Run() uses it
  mux::TaskGroup filing_;  // one task per stream being filed
};

// The 4-byte little-endian form of a stream number, and back.
std::string EncodeStreamNumber(uint32_t id);
uint32_t DecodeStreamNumber(const char bytes[4]);

}  // namespace plugin::netrpc
