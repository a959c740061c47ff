/*
 * Turns each request line into a task that writes its own reply. Serve reads lines on the calling
 * thread, offers each to the direct reader first, then decodes it and looks up its handler.
 * Refusals are answered from the reading loop itself, so they can overtake replies of calls still
 * running. The tasks share the stream and the handler table.
 */
#include "plugin/rpc/rpc_server.h"

#include <utility>

#include "base/log.h"
#include "plugin/mux/errors.h"
#include "plugin/rpc/jsonrpc.h"
#include "plugin/rpc/task_group.h"

namespace mux {
namespace {

// The stream ended the way streams end, not through a fault worth a log line.
bool QuietEnd(const base::Error& e) {
  return e.As<EndOfData>() || e.As<SessionClosed>() || e.As<StreamReset>() ||
         e.As<StreamClosed>();
}

void SendReply(Stream& stream, const Reply& reply) {
  // A failed write means the peer is gone; its read side reports that.
  (void)stream.Write(EncodeReply(reply));
}

}  // namespace

void RpcServer::Register(std::string method, Handler handler, AfterReply after_reply) {
  // Registering a name again replaces its handler and its after_reply.
  handlers_[std::move(method)] = Method{std::move(handler), std::move(after_reply)};
}

void RpcServer::RegisterDirect(DirectReader reader) { direct_ = std::move(reader); }

void RpcServer::Serve(const std::shared_ptr<Stream>& stream) const {
  LineReader lines(stream, options_.max_line);
  TaskGroup calls(options_.max_calls, options_.budget);
  for (;;) {
    base::Result<std::string> line = lines.Next();
    if (!line.ok()) {
      if (!QuietEnd(line.error())) {
        base::LogLine("[ERR] rpc: stream " + std::to_string(stream->id()) + ": " +
                      line.error().message());
      }
      break;
    }
    if (direct_) {
      if (std::optional<DirectCall> call = direct_(*line, options_.max_depth)) {
        base::Status started = calls.Spawn([stream, reply = std::move(call->reply)] {
          // A failed write means the peer is gone; its read side reports that.
          (void)stream->Write(reply());
        });
        // Only `reply` was moved into the task, so the id is still there for the error reply.
        if (!started.ok()) SendReply(*stream, Reply{std::move(call->id), nullptr, started.error().message()});
        continue;
      }
    }
    base::Result<Request> request = DecodeRequest(*line, options_.max_depth);
    if (!request.ok()) {
      const BadRequest* bad = request.error().As<BadRequest>();
      // Without an id there is nothing to address an error reply to, so such a line ends the loop
      // instead.
      if (bad && bad->id) {
        SendReply(*stream, Reply{*bad->id, nullptr, bad->text});
        continue;
      }
      base::LogLine("[ERR] rpc: stream " + std::to_string(stream->id()) + ": " +
                    request.error().message());
      break;
    }
    auto handler = handlers_.find(request->method);
    if (handler == handlers_.end()) {
      SendReply(*stream, Reply{request->id, nullptr, "unknown method: " + request->method});
      continue;
    }
    // Copied because the request moves into the task, while a failed Spawn still needs the id for
    // its reply.
    nlohmann::json id = request->id;
    // The task holds a reference into handlers_, which is why no method may be registered during
    // serving; the Wait below keeps Serve from returning before its tasks are done.
    base::Status started = calls.Spawn([stream, &m = handler->second, request = std::move(*request)] {
      base::Result<nlohmann::json> result = m.handler(request.param);
      if (result.ok()) {
        SendReply(*stream, Reply{request.id, std::move(*result), std::nullopt});
      } else {
        SendReply(*stream, Reply{request.id, nullptr, result.error().message()});
      }
      // Runs after an error reply too, and even when the write failed.
      if (m.after_reply) m.after_reply();
    });
    if (!started.ok()) SendReply(*stream, Reply{std::move(id), nullptr, started.error().message()});
  }
  // Waits before closing, so that calls still running can write their replies even after the
  // reading loop has ended.
  calls.Wait();
  stream->Close();
}

}  // namespace mux
