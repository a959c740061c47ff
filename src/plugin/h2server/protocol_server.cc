#include "plugin/h2server/protocol_server.h"

#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "plugin/broker/connection_broker.h"
#include "plugin/h2/blocking_calls.h"
#include "plugin/h2services/plugin_services.h"
#include "plugin/h2server/server.h"
#include "plugin/tls/tls_conn.h"

namespace plugin {
namespace {

class H2ProtocolServer final : public ProtocolServer {
 public:
  H2ProtocolServer(PluginSet plugins, std::optional<TlsSettings> tls, std::shared_ptr<const ServeLog> log,
                   std::chrono::milliseconds stop_grace)
      : plugins_(std::move(plugins)), tls_(std::move(tls)), log_(std::move(log)), stop_grace_(stop_grace) {}

  ~H2ProtocolServer() override {
    // The connections go first: their calls use the threads and the broker.
    server_.reset();
    blocking_.reset();
  }

  void Init() override {
    auto methods = std::make_shared<h2::Methods>();
    h2services::AddHealthMethods(*methods);
    h2services::AddBrokerMethods(*methods, broker_);
    h2services::AddControllerMethods(*methods, [this] { RequestStop(); });
    for (auto& [name, plugin] : plugins_) {
      if (auto* served = std::get_if<GrpcPlugin>(&plugin); served && served->add_methods) {
        served->add_methods(*methods, *blocking_);
      }
    }
    methods_ = std::move(methods);
  }

  void Serve(platform::Listener& listener) override {
    h2server::ServerOptions options;
    options.stop_grace = stop_grace_;
    options.busy = [threads = blocking_.get()] { return threads->running() > 0; };
    base::Result<std::unique_ptr<h2server::Server>> made = StartServer(std::move(options));
    if (!made.ok()) {
      log_->Error("grpc server", {{"error", made.error()}});
      listener.Close();
      ended_.Raise();
      return;
    }
    {
      const std::lock_guard lock(mu_);
      server_ = std::move(made).value();
      if (stop_requested_) server_->Stop();
    }
    base::Status served = server_->Serve(listener, [this] { ended_.Raise(); });
    if (!served.ok()) log_->Error("grpc server", {{"error", served.error()}});
    ended_.Raise();
    // What the blocking calls still run ends here (cancelled with their
    // connections, and the serve routine's stop aborts their requests), so
    // that the return means nothing of serving is left.
    blocking_.reset();
  }

  void WaitServingEnded() override { ended_.Wait(); }

 private:
  // With mutual TLS the context (OpenSSL's first use of its TLS code, the
  // key read back) is made here, after the handshake line.
  base::Result<std::unique_ptr<h2server::Server>> StartServer(h2server::ServerOptions options) {
    if (tls_) {
      ASSIGN_OR_RETURN(options.tls, TlsServer::Create(*tls_, "h2"));
    }
    return h2server::Server::Create(methods_, std::move(options));
  }

  // The controller's Shutdown, on the loop's thread (or before serving).
  void RequestStop() {
    const std::lock_guard lock(mu_);
    stop_requested_ = true;
    if (server_) server_->Stop();
  }

  PluginSet plugins_;
  const std::optional<TlsSettings> tls_;
  const std::shared_ptr<const ServeLog> log_;
  const std::chrono::milliseconds stop_grace_;
  ConnectionBroker broker_;
  std::unique_ptr<h2::OnDemandThreads> blocking_ = std::make_unique<h2::OnDemandThreads>();
  std::shared_ptr<const h2::Methods> methods_;  // set by Init()
  std::mutex mu_;
  std::unique_ptr<h2server::Server> server_;  // set by Serve(), under mu_
  bool stop_requested_ = false;               // guarded by mu_
  ServingEndedEvent ended_;
};

}  // namespace

std::unique_ptr<ProtocolServer> NewH2Server(PluginSet plugins, std::optional<TlsSettings> tls,
                                            std::shared_ptr<const ServeLog> log,
                                            std::chrono::milliseconds stop_grace) {
  return std::make_unique<H2ProtocolServer>(std::move(plugins), std::move(tls), std::move(log), stop_grace);
}

}  // namespace plugin
