#include "plugin/grpc/grpc_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>

#include "base/thread.h"
#include "plugin/grpc/behind_front_tls.h"
#include "plugin/grpc/broker.h"
#include "plugin/grpc/controller.h"
#include "plugin/grpc/health_service.h"
#include "plugin/tls/connection.h"
#include "plugin/tls/tls_conn.h"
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

// ReadResource and ApplyResourceChange run on the synchronous server's
// threads, each for as long as its requests to the service take. A thread
// that finishes a call goes back to waiting for the next one only while
// fewer than kMaxIdleCallThreads are waiting, and ends otherwise. With
// gRPC's default of two, every call beyond the second that overlapped
// another one ended its thread, and the next such call started a new one:
// with 16 applies at once, a thread was made and ended for about every
// third apply. Threads above the minimum that wait for a call without one
// arriving (gRPC's completion-queue timeout, 10 s) still end, so an idle
// plug-in keeps its few threads.
constexpr int kMaxIdleCallThreads = kMaxConcurrentStreams;

void KeepCallThreads(grpc::ServerBuilder& builder) {
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxIdleCallThreads);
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

  // Where gRPC listens itself, before the host learns the address (so no
  // connection of the host's is refused). Without TLS the listener's port is
  // given up and bound again by gRPC's own listener: between the close and
  // gRPC's bind another program could take the port; the bind then fails,
  // and so does the start. With mutual TLS the listener stays the TLS
  // front's, and gRPC listens on a loopback port of its own (see
  // StartBehindFront).
  base::Status TakeOverPort(platform::Listener& listener) override {
    if (listening_ != GrpcListening::kItself) return base::Status::Ok();
    if (tls_) return StartBehindFront();
    const std::string& address = listener.address();
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    listener.Close();
    grpc::ServerBuilder builder;
    // Exclusive use of the port, as the plug-in's own listener has.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int bound = 0;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound);
    for (auto& service : services_) builder.RegisterService(service.get());
    SetConnectionLimits(builder);
    KeepCallThreads(builder);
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

    if (listening_ == GrpcListening::kItself && !tls_) return ServeOnOwnListener();

    std::optional<base::Result<std::shared_ptr<const TlsServer>>> tls;
    if (listening_ == GrpcListening::kHandedOver) {
      // With mutual TLS the TLS context (OpenSSL's first use of its TLS
      // code, the key read back) is made on a thread of its own while this
      // one builds the gRPC server (its threads, the event engine), instead
      // of after it while the host's first connection waits. (Both start
      // only after the handshake line: the threads they start would delay
      // the line's reader.) Where no thread can be started, the context is
      // made below.
      std::thread making_tls;
      if (tls_) {
        auto started = base::StartThread([this, &tls] { tls.emplace(TlsServer::Create(*tls_, "h2")); });
        if (started.ok()) making_tls = std::move(started).value();
      }
      BuildHandedOver();
      if (making_tls.joinable()) making_tls.join();
    }
    if (!server_) {
      log_->Error("grpc server", {{"error", std::string("the gRPC server could not be started")}});
      listener.Close();
      ended_.Raise();
      return;
    }

    grpc::experimental::ExternalConnectionAcceptor* acceptor = acceptor_.get();
    if (tls_) {
      if (!tls) tls.emplace(TlsServer::Create(*tls_, "h2"));
      if (!tls->ok()) return EndBeforeServing(listener, tls->error());
      auto front = TlsFront::Start(std::move(*tls).value(),
                                   acceptor ? HandedOverSide(*acceptor, listener) : OwnPortSide());
      if (!front.ok()) return EndBeforeServing(listener, front.error());
      front_ = std::move(front).value();
    }

    std::optional<base::Error> failure = AcceptLoop(listener, acceptor);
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
  // Serving could not start after the server was built: the error entry,
  // then the end of serving.
  void EndBeforeServing(platform::Listener& listener, const base::Error& error) {
    log_->Error("grpc server", {{"error", error}});
    listener.Close();
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    ended_.Raise();
  }

  // The server that takes handed-over connections (with mutual TLS, the
  // front's decrypted streams, as plain HTTP/2). server_ stays empty when
  // it cannot be built.
  void BuildHandedOver() {
    grpc::ServerBuilder builder;
    acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
    for (auto& service : services_) builder.RegisterService(service.get());
    SetConnectionLimits(builder);
    KeepCallThreads(builder);
    server_ = builder.BuildAndStart();
  }

  // Mutual TLS where gRPC cannot be handed connections: the TLS front keeps
  // the listener, and gRPC listens on a loopback port the system chooses.
  // That port must not serve anyone but the front (any local process can
  // connect to it), so it is mutual TLS too, between the plug-in and
  // itself: gRPC presents the plug-in's server certificate and takes only
  // clients presenting that same certificate, whose key never leaves the
  // process; the front connects with it over TLS 1.3 (gRPC's TLS 1.2 refuses
  // client certificates on P-521).
  base::Status StartBehindFront() {
    auto credentials = BehindFrontCredentials(tls_->server);
    if (!credentials) return base::Error("this program's gRPC cannot do TLS behind the TLS front");
    auto client = TlsClient::Create(tls_->server, tls_->server.certificate_pem, "h2");
    if (!client.ok()) return client.error();
    own_port_client_ = std::move(client).value();
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:0", credentials, &own_port_);
    for (auto& service : services_) builder.RegisterService(service.get());
    SetConnectionLimits(builder);
    KeepCallThreads(builder);
    server_ = builder.BuildAndStart();
    if (!server_ || own_port_ == 0) {
      server_.reset();
      return base::Error("the gRPC server could not listen on a loopback port");
    }
    log_->Debug("grpc server behind the TLS front", {{"address", "127.0.0.1:" + std::to_string(own_port_)}});
    return base::Status::Ok();
  }

  // The front's way to gRPC when gRPC takes handed-over connections: one end
  // of a local socket pair is handed to gRPC, the front copies to the other.
  static TlsFront::OpenGrpcSide HandedOverSide(grpc::experimental::ExternalConnectionAcceptor& acceptor,
                                               platform::Listener& listener) {
    int listener_fd = static_cast<int>(listener.native_handle());
    return [&acceptor, listener_fd](std::chrono::steady_clock::time_point,
                                    const std::atomic<bool>&) -> base::Result<std::unique_ptr<mux::Conn>> {
      auto pair = platform::SocketPair();
      if (!pair.ok()) return pair.error();
      HandToGrpc(acceptor, listener_fd, std::move(pair->second));
      return NewSocketConn(std::move(pair->first));
    };
  }

  // The front's way to gRPC listening on its own port (StartBehindFront).
  TlsFront::OpenGrpcSide OwnPortSide() const {
    return [client = own_port_client_, port = own_port_](std::chrono::steady_clock::time_point deadline,
                                                         const std::atomic<bool>& cancelled)
               -> base::Result<std::unique_ptr<mux::Conn>> {
      auto socket = platform::ConnectLoopback(port);
      if (!socket.ok()) return socket.error();
      return client->Handshake(std::move(socket).value(), deadline, cancelled);
    };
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
  // (`acceptor` is set unless the front takes every connection.)
  std::optional<base::Error> AcceptLoop(platform::Listener& listener,
                                        grpc::experimental::ExternalConnectionAcceptor* acceptor) {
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
        HandToGrpc(*acceptor, static_cast<int>(listener.native_handle()), std::move(conn).value());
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
  // Set in TakeOverPort() or Serve(), before any call can arrive.
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<TlsFront> front_;        // with mutual TLS; set in Serve(), before accepting
  std::shared_ptr<const TlsClient> own_port_client_;  // the front's side of StartBehindFront's port
  int own_port_ = 0;                                   // that port; set before serving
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
