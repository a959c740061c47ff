// The protocol-5 server both ways it can get its connections: handed over
// by the plug-in's listener, and listening on that listener's port itself
// (as on Windows). Either way a host reaches it at the listener's address,
// and the controller's Shutdown ends serving and stops the port listening.
// With mutual TLS, a client whose certificate is in the pool is served
// either way and one whose certificate is not is refused; where gRPC listens
// on a port of its own behind the TLS front, that port serves no one but the
// front. The server is ready for a host that connects before it serves, and
// one that cannot be built ends serving with the error.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include "base/thread.h"
#include "health.grpc.pb.h"
#include "log_capture.h"
#include "platform/platform.h"
#include "plugin.grpc.pb.h"
#include "plugin/grpc/grpc_server.h"
#include "plugin/grpc/health_service.h"
#include "plugin/tls/certificate.h"

namespace plugin {
namespace {

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

class GrpcServerTest : public ::testing::TestWithParam<GrpcListening> {
 protected:
  void SetUp() override {
    if (GetParam() == GrpcListening::kHandedOver && !platform::GrpcServerTakesAcceptedSockets()) {
      GTEST_SKIP() << "gRPC's server on this system cannot take handed-over connections";
    }
  }

  // Starts the server the way the serve routine does, on a listener of its
  // own; the test ends it with Stop().
  void Start(std::optional<TlsSettings> tls) {
    ASSERT_NO_FATAL_FAILURE(Prepare(std::move(tls)));
    auto taken = server_->TakeOverPort(*listener_);
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    Serve();
  }

  // The steps of Start(): a listener and the server, initialised; then
  // (after the caller's TakeOverPort) serving.
  void Prepare(std::optional<TlsSettings> tls, PluginSet plugins = {}) {
    auto listener = platform::Listener::ListenLoopback(0);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_ = std::move(listener).value();
    address_ = listener_->address();
    server_ = NewGrpcServer(std::move(plugins), std::move(tls), std::make_shared<const ServeLog>(), GetParam());
    server_->Init();
  }
  void Serve() {
    serving_ = std::thread([this] { server_->Serve(*listener_); });
  }

  // The controller's Shutdown over `stop_channel_` (which the test sets
  // after Start()); then nothing listens on the address any more.
  void Stop() {
    auto controller = ::plugin::GRPCController::NewStub(stop_channel_);
    grpc::ClientContext ctx;
    ::plugin::Empty empty;
    ::plugin::Empty reply;
    controller->Shutdown(&ctx, empty, &reply);  // the reply may be cut off by the stop
    server_->WaitServingEnded();
    serving_.join();
    EXPECT_FALSE(platform::ConnectLoopback(PortOf(address_)).ok());
  }

  // After a failed assertion: the server still has to stop.
  void TearDown() override {
    if (serving_.joinable() && stop_channel_) Stop();
  }

  std::unique_ptr<platform::Listener> listener_;
  std::string address_;
  std::unique_ptr<ProtocolServer> server_;
  std::thread serving_;
  std::shared_ptr<grpc::Channel> stop_channel_;
};

// One health check of `service` over `channel`: OK only when it is served.
grpc::Status Check(const std::shared_ptr<grpc::Channel>& channel, const std::string& service = "plugin") {
  auto health = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  grpc::health::v1::HealthCheckResponse resp;
  grpc::Status status = health->Check(&ctx, req, &resp);
  if (status.ok() && resp.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "not serving");
  }
  return status;
}

std::shared_ptr<grpc::Channel> PlainChannel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

// A TLS channel to `address` that trusts `server` and presents `client` (no
// certificate when it is empty).
std::shared_ptr<grpc::Channel> TlsChannel(const std::string& address, const ServerCertificate& server,
                                          const ServerCertificate& client) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = server.certificate_pem;
  options.pem_private_key = client.private_key_pem;
  options.pem_cert_chain = client.certificate_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(options), args);
}

TEST_P(GrpcServerTest, ServesAtTheListenersAddressUntilTheControllerStopsIt) {
  ASSERT_NO_FATAL_FAILURE(Start(std::nullopt));
  auto channel = stop_channel_ = PlainChannel(address_);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
  for (const char* service : {"", "plugin"}) {
    grpc::Status answered = Check(channel, service);
    EXPECT_TRUE(answered.ok()) << service << ": " << answered.error_message();
  }
  Stop();
}

// A certificate of the kind the plug-in makes (ECDSA P-521, name
// "localhost", for client and server authentication).
ServerCertificate NewCertificate() {
  auto cert = GenerateServerCertificate();
  EXPECT_TRUE(cert.ok()) << cert.error().message();
  return cert.ok() ? *cert : ServerCertificate{};
}

// The address the log names for the gRPC server behind the TLS front
// ("" when it names none).
std::string AddressBehindFront(const std::string& log) {
  const std::string entry = "\"@message\":\"grpc server behind the TLS front\"";
  size_t at = log.find(entry);
  if (at == std::string::npos) return "";
  const std::string key = "\"address\":\"";
  size_t from = log.find(key, at);
  if (from == std::string::npos) return "";
  from += key.size();
  return log.substr(from, log.find('"', from) - from);
}

TEST_P(GrpcServerTest, MutualTlsServesClientsInThePoolOnly) {
  const ServerCertificate server_cert = NewCertificate();
  const ServerCertificate trusted = NewCertificate();
  const ServerCertificate untrusted = NewCertificate();
  ASSERT_FALSE(server_cert.certificate_pem.empty() || trusted.certificate_pem.empty() ||
               untrusted.certificate_pem.empty());
  TlsSettings tls{server_cert, ParseClientCertificates(trusted.certificate_pem)};
  ASSERT_EQ(tls.clients.count, 1u);

  muxtest::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Start(tls));

  stop_channel_ = TlsChannel(address_, server_cert, trusted);
  grpc::Status answered = Check(stop_channel_);
  EXPECT_TRUE(answered.ok()) << answered.error_message();
  struct Refused {
    const char* what;
    std::shared_ptr<grpc::Channel> channel;
  };
  std::vector<Refused> refused = {
      {"untrusted certificate", TlsChannel(address_, server_cert, untrusted)},
      {"no certificate", TlsChannel(address_, server_cert, {})},
      {"plain", PlainChannel(address_)},
  };
  // gRPC's own port, where it has one, serves the front only: not a plain
  // client, nor one with the host's certificate, nor one with none.
  const std::string behind = AddressBehindFront(log.text());
  if (GetParam() == GrpcListening::kItself) {
    ASSERT_NE(behind, "") << log.text();
    EXPECT_NE(behind, address_);
    refused.push_back({"behind the front, plain", PlainChannel(behind)});
    refused.push_back({"behind the front, the host's certificate", TlsChannel(behind, server_cert, trusted)});
    refused.push_back({"behind the front, no certificate", TlsChannel(behind, server_cert, {})});
  } else {
    EXPECT_EQ(behind, "") << "gRPC takes handed-over connections but listens itself";
  }
  for (const Refused& r : refused) {
    grpc::Status status = Check(r.channel);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << r.what << ": " << status.error_message();
  }

  Stop();
  if (!behind.empty()) {
    EXPECT_FALSE(platform::ConnectLoopback(PortOf(behind)).ok());
  }
}

// The cases of the tests below: plain, and with mutual TLS (the server's
// certificate also the one client in the pool).
struct TlsCase {
  const char* name;
  bool tls;
};
constexpr TlsCase kTlsCases[] = {{"plain", false}, {"mutual TLS", true}};

struct Identity {
  std::optional<TlsSettings> settings;
  ServerCertificate client;  // what a client presents (empty when plain)
};
Identity IdentityFor(const TlsCase& c) {
  if (!c.tls) return {};
  ServerCertificate cert = NewCertificate();
  return {TlsSettings{cert, ParseClientCertificates(cert.certificate_pem)}, cert};
}

std::shared_ptr<grpc::Channel> ChannelFor(const std::string& address, const Identity& id) {
  return id.settings ? TlsChannel(address, id.settings->server, id.client) : PlainChannel(address);
}

// A host that connects as soon as it has the address, while what Init()
// started may still be under way and before serving starts: its call waits
// and is answered once the server serves.
TEST_P(GrpcServerTest, AnswersAHostThatConnectsBeforeServingStarts) {
  for (const TlsCase& c : kTlsCases) {
    SCOPED_TRACE(c.name);
    Identity id = IdentityFor(c);
    ASSERT_NO_FATAL_FAILURE(Prepare(id.settings));
    auto taken = server_->TakeOverPort(*listener_);
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    stop_channel_ = ChannelFor(address_, id);
    grpc::Status early;
    std::thread host([&] { early = Check(stop_channel_); });
    // The host's connection waits in the listener's queue (or, where gRPC
    // listens itself, is already gRPC's) until serving starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Serve();
    host.join();
    EXPECT_TRUE(early.ok()) << early.error_message();
    Stop();
    server_.reset();
    stop_channel_.reset();
  }
}

// With mutual TLS, the TLS context is made on a thread of its own while
// the gRPC server is built; where the system refuses that thread, the
// serving thread makes it, and the host is served all the same.
TEST_P(GrpcServerTest, MutualTlsIsServedWhenTheThreadForTheTlsContextIsRefused) {
  if (GetParam() == GrpcListening::kItself) {
    GTEST_SKIP() << "only a server that is handed connections makes the TLS context on a thread of its own";
  }
  Identity id = IdentityFor(kTlsCases[1]);
  ASSERT_NO_FATAL_FAILURE(Prepare(id.settings));
  auto taken = server_->TakeOverPort(*listener_);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  base::RefuseNextThreadStarts(1);
  Serve();
  stop_channel_ = ChannelFor(address_, id);
  grpc::Status answered = Check(stop_channel_);
  base::RefuseNextThreadStarts(0);
  EXPECT_TRUE(answered.ok()) << answered.error_message();
  Stop();
}

// With mutual TLS every handshake runs on the TLS front's one handshake
// thread; where the system refuses it, no host could ever be served:
// serving ends with the error in the log and the listener closed.
TEST_P(GrpcServerTest, MutualTlsEndsServingWhenTheHandshakeThreadIsRefused) {
  muxtest::LogCapture log;
  Identity id = IdentityFor(kTlsCases[1]);
  ASSERT_NO_FATAL_FAILURE(Prepare(id.settings));
  auto taken = server_->TakeOverPort(*listener_);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  // Where connections are handed over, the thread for the TLS context
  // comes first (and is made without it when refused).
  base::RefuseNextThreadStarts(GetParam() == GrpcListening::kHandedOver ? 2 : 1);
  Serve();
  server_->WaitServingEnded();
  serving_.join();
  base::RefuseNextThreadStarts(0);
  EXPECT_TRUE(listener_->closed());
  EXPECT_NE(log.text().find("cannot start a thread"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("\"@message\":\"grpc server\""), std::string::npos) << log.text();
  server_.reset();
}

// Two services with the same methods: gRPC refuses to build the server.
PluginSet WithHealthServiceTwice() {
  return {{"twice", GrpcPlugin{[] { return NewHealthService(); }}}};
}

// A server that cannot be built: where connections are handed over,
// serving ends at once with the error in the log and the listener closed;
// where gRPC listens itself, taking over the port fails.
TEST_P(GrpcServerTest, AServerThatCannotBeBuiltEndsServingWithTheError) {
  for (const TlsCase& c : kTlsCases) {
    SCOPED_TRACE(c.name);
    muxtest::LogCapture log;
    Identity id = IdentityFor(c);
    ASSERT_NO_FATAL_FAILURE(Prepare(id.settings, WithHealthServiceTwice()));
    auto taken = server_->TakeOverPort(*listener_);
    if (GetParam() == GrpcListening::kItself) {
      EXPECT_FALSE(taken.ok());
    } else {
      ASSERT_TRUE(taken.ok()) << taken.error().message();
      Serve();
      server_->WaitServingEnded();
      serving_.join();
      EXPECT_TRUE(listener_->closed());
      EXPECT_NE(log.text().find("the gRPC server could not be started"), std::string::npos) << log.text();
    }
    server_.reset();
  }
}

// A server that is dropped after Init() without serving (the serve routine
// returns early when taking over the port fails) waits for what Init()
// started and ends cleanly; the listener can then be served by another one.
TEST_P(GrpcServerTest, DroppedBeforeServingEndsWhatInitStarted) {
  for (const TlsCase& c : kTlsCases) {
    SCOPED_TRACE(c.name);
    muxtest::LogCapture log;
    Identity id = IdentityFor(c);
    for (int i = 0; i < 5; ++i) {
      auto dropped = NewGrpcServer({}, id.settings, std::make_shared<const ServeLog>(), GetParam());
      dropped->Init();
    }
    EXPECT_EQ(log.text().find("\"@level\":\"error\""), std::string::npos) << log.text();
    ASSERT_NO_FATAL_FAILURE(Start(id.settings));
    stop_channel_ = ChannelFor(address_, id);
    grpc::Status answered = Check(stop_channel_);
    EXPECT_TRUE(answered.ok()) << answered.error_message();
    Stop();
    server_.reset();
    stop_channel_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, GrpcServerTest,
                         ::testing::Values(GrpcListening::kHandedOver, GrpcListening::kItself),
                         [](const auto& info) {
                           return info.param == GrpcListening::kHandedOver ? "HandedOver" : "ListensItself";
                         });

}  // namespace
}  // namespace plugin
