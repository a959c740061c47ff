// The calling side of the call codec (jsonrpc.h) on one stream: sends
// requests and hands each caller the reply that carries its request's id.
// Several calls may be in flight at once; a reader thread of the client's
// own matches the replies. Starting a client can fail (its budget is used
// up, or the system refuses the thread): it is then an error value, and the
// stream is closed.
//
// Thread safety: safe for concurrent use; the destructor must not run while
// a Call is in progress.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "plugin/mux/deadline.h"
#include "plugin/mux/stream.h"
#include "plugin/rpc/line_reader.h"
#include "plugin/rpc/task_group.h"

namespace mux {

class RpcClient {
 public:
  struct Options {
    size_t max_line = kMaxLine;
    // When given, the reader thread holds one unit of it while it runs
    // (outlives the client).
    TaskBudget* budget = nullptr;
  };

  // Starts reading replies from `stream`, which the client then owns.
  // Fails with the budget's error or "cannot start a thread: ...", having
  // closed the stream.
  static base::Result<std::unique_ptr<RpcClient>> Start(std::shared_ptr<Stream> stream, Options options);
  static base::Result<std::unique_ptr<RpcClient>> Start(std::shared_ptr<Stream> stream) {
    return Start(std::move(stream), Options{});
  }
  // Closes the stream and waits for the reader thread.
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Calls `method` with `param` and waits for its reply. An error reply
  // becomes a CallError with the reply's text; a broken stream, a reply
  // that cannot be decoded and a passed deadline are errors of their own.
  base::Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& param,
                                    Deadline deadline = std::nullopt);

 private:
  RpcClient(std::shared_ptr<Stream> stream, const Options& options);
  void ReadReplies();
  // Fails every call in flight and later ones with `error`.
  void Break(base::Error error);

  std::shared_ptr<Stream> stream_;
  const size_t max_line_;
  TaskBudget* const budget_;

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;  // guarded by mu_
  // Calls in flight, by id; a value once the reply is there. Guarded by mu_.
  std::map<uint64_t, std::optional<base::Result<nlohmann::json>>> pending_;
  std::optional<base::Error> broken_;  // guarded by mu_

  std::thread reader_;
};

}  // namespace mux
