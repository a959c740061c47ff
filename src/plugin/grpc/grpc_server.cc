#include "plugin/grpc/grpc_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>

#include "plugin/grpc/broker.h"
#include "plugin/grpc/controller.h"
#include "plugin/grpc/health_service.h"
#include "plugin/tls/tls_front.h"

namespace plugin {
namespace {

// What one connection (or all of them) may take. A host never compresses
// its requests, and a compressed message would be inflated whole before the
// message size limit is checked, so only uncompressed messages are
// accepted (a compressed one ends its call with UNIMPLEMENTED). A host runs
// a handful of calls at once; streams beyond the cap end the connection.
// The quota bounds the buffers gRPC keeps for every connection together.
constexpr int kMaxConcurrentStreams = 100;
constexpr size_t kMemoryQuotaBytes = size_t{64} << 20;

void SetConnectionLimits(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  grpc::ResourceQuota quota("plugin connections");
  quota.Resize(kMemoryQuotaBytes);
  builder.SetResourceQuota(quota);
}

class GrpcServer final : public ProtocolServer {
 public:
  GrpcServer(PluginSet plugins, std::optional<TlsSettings> tls, std::shared_ptr<const ServeLog> log,
             GrpcListening listening)
      : plugins_(std::move(plugins)), tls_(std::move(tls)), log_(std::move(log)), listening_(listening) {}

  ~GrpcServer() override {
    // The server goes first: it uses the services and the broker.
    server_.reset();
  }

  void Init() override {
    services_.push_back(NewHealthService());
    services_.push_back(NewBrokerService(broker_));
    services_.push_back(NewControllerService([this] { RequestStop(); }));
    for (auto& [name, plugin] : plugins_) {
      if (auto* grpc_plugin = std::get_if<GrpcPlugin>(&plugin)) services_.push_back(grpc_plugin->service_factory());
    }
  }

  // The listener's port, given up and bound again by gRPC's own listener,
  // before the host learns the address (so no connection of the host's is
  // refused). Between the close and gRPC's bind another program could take
  // the port; the bind then fails, and so does the start.
  base::Status TakeOverPort(platform::Listener& listener) override {
    if (listening_ != GrpcListening::kItself) return base::Status::Ok();
    const std::string& address = listener.address();
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    listener.Close();
    grpc::ServerBuilder builder;
    // Exclusive use of the port, as the plug-in's own listener has.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int bound = 0;
    builder.AddListeningPort(address, OwnListenerCredentials(), &bound);
    for (auto& service : services_) builder.RegisterService(service.get());
    SetConnectionLimits(builder);
    server_ = builder.BuildAndStart();
    if (!server_ || bound != port) {
      server_.reset();
      return base::Error("the gRPC server could not listen on " + address);
    }
    return base::Status::Ok();
  }

  void Serve(platform::Listener& listener) override {
    listener_.store(&listener);
    if (stop_requested_.load()) listener.Close();
    // The system's abseil is built with its debug checks, so every lock of
    // one of gRPC's mutexes also recorded the lock order for deadlock
    // detection (a few percent of the CPU of each call).
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

    if (listening_ == GrpcListening::kItself) return ServeOnOwnListener();

    grpc::ServerBuilder builder;
    // With mutual TLS the connections reach gRPC through the TLS front, as
    // plain HTTP/2.
    auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
    for (auto& service : services_) builder.RegisterService(service.get());
    SetConnectionLimits(builder);
    server_ = builder.BuildAndStart();
    if (!server_) {
      log_->Error("grpc server", {{"error", std::string("the gRPC server could not be started")}});
      listener.Close();
      ended_.Raise();
      return;
    }

    if (tls_) {
      auto tls = TlsServer::Create(*tls_, "h2");
      if (!tls.ok()) {
        log_->Error("grpc server", {{"error", tls.error()}});
        listener.Close();
        server_->Shutdown(std::chrono::system_clock::now());
        server_->Wait();
        ended_.Raise();
        return;
      }
      int listener_fd = static_cast<int>(listener.native_handle());
      front_ = std::make_unique<TlsFront>(std::move(tls).value(), [&acceptor, listener_fd](platform::Socket plain) {
        HandToGrpc(*acceptor, listener_fd, std::move(plain));
      });
    }

    std::optional<base::Error> failure = AcceptLoop(listener, *acceptor);
    if (failure) log_->Error("grpc server", {{"error", *failure}});
    listener.Close();
    if (front_) front_->Stop();
    // The end of serving is signalled first: the server's Shutdown cancels
    // every call at once but then waits for the synchronous handlers still
    // running (one held by a service that never answers may never return),
    // and the serve routine does not wait for those long.
    ended_.Raise();
    // A deadline already passed: every call is cancelled and every
    // connection closed at once, instead of waiting for calls to end.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }

  void WaitServingEnded() override { ended_.Wait(); }

 private:
  // Listening itself, gRPC cannot be put behind the TLS front (which hands it
  // the plain side of each connection): it does mutual TLS on its own, with
  // the same server certificate and client pool.
  std::shared_ptr<grpc::ServerCredentials> OwnListenerCredentials() const {
    if (!tls_) return grpc::InsecureServerCredentials();
    grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = tls_->clients.pem;
    options.pem_key_cert_pairs.push_back({tls_->server.private_key_pem, tls_->server.certificate_pem});
    return grpc::SslServerCredentials(options);
  }

  static void HandToGrpc(grpc::experimental::ExternalConnectionAcceptor& acceptor, int listener_fd,
                         platform::Socket conn) {
    if (!conn.PrepareForEventLoop().ok()) return;  // dropped, as if reset by the peer
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.listener_fd = listener_fd;
    params.fd = static_cast<int>(conn.Release());
    acceptor.HandleNewConnection(&params);
  }

  // Hands every accepted connection to the gRPC server until the listener
  // is closed; returns the error that ended accepting otherwise.
  std::optional<base::Error> AcceptLoop(platform::Listener& listener,
                                        grpc::experimental::ExternalConnectionAcceptor& acceptor) {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      bool transient = false;
      auto conn = listener.Accept(&transient);
      if (!conn.ok()) {
        if (listener.closed()) return std::nullopt;
        if (!transient) return conn.error();
        // Out of descriptors and the like: wait a little and try again.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      if (front_) {
        front_->Add(std::move(conn).value());
      } else {
        HandToGrpc(acceptor, static_cast<int>(listener.native_handle()), std::move(conn).value());
      }
    }
  }

  // Serving on gRPC's own listener (TakeOverPort() started the server): until
  // the controller asks to stop.
  void ServeOnOwnListener() {
    if (server_) {
      stop_.Wait();
      // As above: every call cancelled and every connection closed at once.
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
    } else {
      log_->Error("grpc server", {{"error", std::string("the gRPC server could not be started")}});
    }
    ended_.Raise();
  }

  // Called by the controller: ends accepting; Serve() then stops the server.
  void RequestStop() {
    stop_requested_.store(true);
    if (auto* l = listener_.load()) l->Close();
    stop_.Raise();
  }

  PluginSet plugins_;
  std::optional<TlsSettings> tls_;
  std::shared_ptr<const ServeLog> log_;
  ConnectionBroker broker_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;  // set in Serve(), before any call can arrive
  std::unique_ptr<TlsFront> front_;        // with mutual TLS; set in Serve(), before accepting
  std::atomic<platform::Listener*> listener_{nullptr};
  std::atomic<bool> stop_requested_{false};
  const GrpcListening listening_;
  ServingEndedEvent stop_;  // raised by RequestStop()
  ServingEndedEvent ended_;
};

}  // namespace

GrpcListening DefaultGrpcListening() {
  return platform::GrpcServerTakesAcceptedSockets() ? GrpcListening::kHandedOver : GrpcListening::kItself;
}

std::unique_ptr<ProtocolServer> NewGrpcServer(PluginSet plugins, std::optional<TlsSettings> tls,
                                              std::shared_ptr<const ServeLog> log, GrpcListening listening) {
  return std::make_unique<GrpcServer>(std::move(plugins), std::move(tls), std::move(log), listening);
}

}  // namespace plugin
