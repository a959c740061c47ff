// The serving side of the call codec (jsonrpc.h): reads requests from a
// stream, runs each call on a task of its own, and writes each reply as soon
// as its call is done, so replies may come in any order. Each reply goes out
// in one Stream::Write, and those are serialised, so replies never interleave.
//
// A request that names an id but an unknown method or params of the wrong
// shape gets an error reply, and serving goes on. A line that is not a
// request with a usable id, a line beyond the length bound or a broken stream
// ends serving with a "[ERR]" log line. At most `max_calls` calls run at once
// per stream; while that many run, no further request is read, so a peer
// cannot queue work without limit. A call that cannot get a thread (the
// shared budget is used up, or the system refuses one) is answered with that
// error, and serving goes on.
//
// Thread safety: Register before serving; after that Serve may run on
// several streams at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "plugin/mux/stream.h"
#include "plugin/rpc/jsonrpc.h"
#include "plugin/rpc/line_reader.h"
#include "plugin/rpc/task_group.h"

namespace mux {

class RpcServer {
 public:
  // Runs one call; its error becomes the reply's error text.
  using Handler = std::function<base::Result<nlohmann::json>(const nlohmann::json& param)>;
  // Runs after a call's reply has been handed to the stream (for a call
  // whose effect must not overtake its reply, such as ending the process).
  using AfterReply = std::function<void()>;

  struct Options {
    size_t max_line = kMaxLine;
    // Deeper requests end serving (see DecodeRequest).
    size_t max_depth = kMaxDepth;
    size_t max_calls = 64;
    // Shared with other servers (say, of one connection): calls beyond it,
    // and calls for which the system refuses a thread, are answered with
    // the error. Outlives every Serve.
    TaskBudget* budget = nullptr;
  };

  // A call read straight from its request line, without the JSON tree: the
  // id its reply carries and the work (run on the call's task) that gives
  // the whole reply line.
  struct DirectCall {
    nlohmann::json id;
    std::function<std::string()> reply;
  };
  // Takes a request line (as DecodeRequest reads it) and returns its call,
  // or nullopt to leave the line to DecodeRequest and the handlers. It may
  // take only lines that DecodeRequest reads as a request within
  // `max_depth`, and must answer them as their handler would.
  using DirectReader = std::function<std::optional<DirectCall>(std::string_view line, size_t max_depth)>;

  RpcServer() = default;
  explicit RpcServer(Options options) : options_(options) {}

  // Serves `method` ("Object.Method") with `handler`, and then runs
  // `after_reply` (when given) once the reply has been written.
  void Register(std::string method, Handler handler, AfterReply after_reply = nullptr);

  // Tries `reader` on every request line before decoding it (one reader;
  // a later one replaces it).
  void RegisterDirect(DirectReader reader);

  // Serves calls on `stream` until it ends or breaks, waits for every call
  // in progress to reply, then closes the stream.
  void Serve(const std::shared_ptr<Stream>& stream) const;

 private:
  Options options_;
  struct Method {
    Handler handler;
    AfterReply after_reply;
  };
  std::map<std::string, Method, std::less<>> handlers_;
  DirectReader direct_;
};

}  // namespace mux
