#include "plugin/rpc/rpc_client.h"

#include "base/log.h"
#include "base/thread.h"
#include "plugin/mux/errors.h"
#include "plugin/rpc/jsonrpc.h"

namespace mux {

RpcClient::RpcClient(std::shared_ptr<Stream> stream, const Options& options)
    : stream_(std::move(stream)), max_line_(options.max_line), budget_(options.budget) {}

base::Result<std::unique_ptr<RpcClient>> RpcClient::Start(std::shared_ptr<Stream> stream, Options options) {
  if (options.budget) {
    if (base::Status taken = options.budget->Take(); !taken.ok()) {
      stream->Close();
      return taken.error();
    }
  }
  std::unique_ptr<RpcClient> client(new RpcClient(std::move(stream), options));
  RpcClient* c = client.get();
  base::Result<std::thread> reader = base::StartThread([c] {
    c->ReadReplies();
    if (c->budget_) c->budget_->Give();
  });
  if (!reader.ok()) {
    if (options.budget) options.budget->Give();
    c->stream_->Close();
    return reader.error();  // (the client goes without a reader to join)
  }
  c->reader_ = std::move(reader).value();
  return client;
}

RpcClient::~RpcClient() {
  stream_->Close();
  if (reader_.joinable()) reader_.join();
}

void RpcClient::Break(base::Error error) {
  std::lock_guard lock(mu_);
  // Keeps the first error, the one that explains the break.
  if (!broken_) broken_ = std::move(error);
  cv_.notify_all();
}

void RpcClient::ReadReplies() {
  LineReader lines(stream_, max_line_);
  for (;;) {
    base::Result<std::string> line = lines.Next();
    if (!line.ok()) {
      if (line.error().As<EndOfData>()) {
        Break(base::Error("the stream ended"));
      } else {
        Break(line.error());
      }
      return;
    }
    base::Result<Reply> reply = DecodeReply(*line);
    if (!reply.ok()) {
      base::LogLine("[ERR] rpc: stream " + std::to_string(stream_->id()) + ": " +
                    reply.error().message());
      Break(reply.error());
      stream_->Reset();
      return;
    }
    std::lock_guard lock(mu_);
    auto it = pending_.end();
    if (reply->id.is_number_unsigned()) {
      it = pending_.find(reply->id.get<uint64_t>());
    } else if (reply->id.is_number_float()) {
      // Ids go out as whole numbers; one may come back written as 1.0.
      const double v = reply->id.get<double>();
      if (v >= 0 && v < 18446744073709551616.0) it = pending_.find(static_cast<uint64_t>(v));
    }
    if (it == pending_.end() || it->second) {
      base::LogLine("[WARN] rpc: stream " + std::to_string(stream_->id()) +
                    ": reply for no call in flight: " + JSONText(reply->id));
      continue;
    }
    if (reply->error) {
      it->second = base::Result<nlohmann::json>(base::Error::Of(CallError{*reply->error}));
    } else {
      it->second = base::Result<nlohmann::json>(std::move(reply->result));
    }
    cv_.notify_all();
  }
}

base::Result<nlohmann::json> RpcClient::Call(std::string_view method,
                                             const nlohmann::json& param, Deadline deadline) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (broken_) return *broken_;
    id = next_id_++;
    // The slot must exist before the write, since the reply may arrive before Write returns.
    pending_.emplace(id, std::nullopt);
  }
  base::Status sent = stream_->Write(EncodeRequest(Request{std::string(method), param, id}),
                                     deadline);
  std::unique_lock lock(mu_);
  auto it = pending_.find(id);
  if (!sent.ok()) {
    pending_.erase(it);
    return sent.error();
  }
  // The lock is released while waiting, yet `it` stays valid: other calls' map changes do not
  // touch it, and only this call erases its slot.
  WaitUntil(cv_, lock, deadline, [&] { return it->second.has_value() || broken_; });
  std::optional<base::Result<nlohmann::json>> outcome = std::move(it->second);
  pending_.erase(it);
  // A reply that did arrive wins over a break or a passed deadline.
  if (outcome) return std::move(*outcome);
  if (broken_) return *broken_;
  return base::Error::Of(Timeout{});
}

}  // namespace mux
