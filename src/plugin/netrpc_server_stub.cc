// Stands in for the protocol-4 server until it is built: it accepts
// connections and closes them at once, keeps the standard-stream pipes
// drained, and says once that protocol 4 is not available yet. It never
// raises the end-of-serving event by itself.
#include <chrono>
#include <thread>

#include "base/log.h"
#include "plugin/netrpc_server.h"
#include "plugin/stream_drain.h"

namespace plugin {
namespace {

class PendingNetRPCServer final : public ProtocolServer {
 public:
  explicit PendingNetRPCServer(NetRPCOptions options) : options_(std::move(options)) {}

  void Init() override {}

  void Serve(platform::Listener& listener) override {
    DrainAndDiscard(std::move(options_.stdout_read));
    DrainAndDiscard(std::move(options_.stderr_read));
    base::LogLine("[ERR] plugin: protocol version 4 is not available yet; use a host that speaks version 5");
    for (;;) {
      bool transient = false;
      auto conn = listener.Accept(&transient);
      if (conn.ok()) continue;  // closed when it goes out of scope
      if (listener.closed()) break;
      if (transient) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      break;
    }
  }

  void WaitServingEnded() override { ended_.Wait(); }

 private:
  NetRPCOptions options_;
  ServingEndedEvent ended_;
};

}  // namespace

std::unique_ptr<ProtocolServer> NewNetRPCServer(NetRPCOptions options) {
  return std::make_unique<PendingNetRPCServer>(std::move(options));
}

}  // namespace plugin
