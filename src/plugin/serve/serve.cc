#include "plugin/serve/serve.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "platform/platform.h"
#include "plugin/h2services/provider_methods.h"
#include "plugin/h2server/protocol_server.h"
#include "plugin/log/serve_log.h"
#include "plugin/negotiation/handshake.h"
#include "plugin/negotiation/negotiation.h"
#include "plugin/netrpc/server.h"
#include "plugin/provider/framework.h"
#include "plugin/serve/port_selection.h"
#include "plugin/tls/certificate.h"
#include "plugin/tls/connection.h"

namespace plugin {
namespace {

std::string Env(const char* name) {
  return platform::GetEnv(name).value_or(std::string());
}

// How long the end of the process waits for the log's queue to be written
// (it is written at once while the host reads standard error).
constexpr auto kLogExitWait = std::chrono::seconds(1);

// Ends the process with `status` once what the log holds has been written.
[[noreturn]] void Exit(int status) {
  (void)base::FlushLog(kLogExitWait);
  std::exit(status);
}

[[noreturn]] void FailPreparing(const base::Error& e) {
  (void)base::FlushLog(kLogExitWait);
  platform::WriteAll(platform::StandardError(), "Error preparing plugin: " + e.message() + "\n");
  std::exit(1);
}

// Mutual TLS (only when the host sent client certificates): the trusted
// pool and a fresh server certificate. Ends the process (status 2) when the
// certificate cannot be produced.
std::optional<TlsSettings> SetUpMutualTls(const std::string& client_certs, const ServeLog& log) {
  if (client_certs.empty()) return std::nullopt;
  log.Info("configuring server automatic mTLS");
  TlsSettings tls;
  tls.clients = ParseClientCertificates(client_certs);
  if (tls.clients.count == 0) log.Error("client cert provided but failed to parse", {{"cert", client_certs}});
  auto cert = GenerateServerCertificate();
  if (!cert.ok()) {
    log.Error("failed to generate client certificate", {{"error", cert.error()}});
    Exit(2);
  }
  auto loaded = LoadKeyPair(*cert);
  if (!loaded.ok()) {
    log.Error("failed to parse client certificate", {{"error", loaded.error()}});
    Exit(2);
  }
  cert->parsed = std::move(loaded).value();
  tls.server = std::move(cert).value();
  return tls;
}

// From now on interrupts are counted and logged instead of ending the
// process (unless the watcher cannot be made: then they still end it).
void WatchInterrupts(const std::shared_ptr<const ServeLog>& log) {
  base::Status watching = platform::WatchInterrupts([log, count = std::make_shared<std::atomic<uint32_t>>(0)] {
    uint32_t n = count->fetch_add(1) + 1;
    log->Debug("plugin received interrupt signal, ignoring", {{"count", int64_t{n}}});
  });
  if (!watching.ok()) base::LogLine("[ERR] plugin: watching for interrupts: " + watching.error().message());
}

}  // namespace

void ServePlugin(ServeOptions options) {
  platform::UseBinaryStandardStreams();
  platform::ExitOnInterrupt();
  // A host that closes its end of a standard stream (or a connection) makes
  // writes fail; they are handled (a failed log write is ignored), never the
  // end of the process.
  platform::IgnoreBrokenPipes();
  // Connections are refused for want of descriptors as late as the system
  // allows.
  platform::RaiseOpenFileLimit();

  // 1. The one provider instance, behind the protocol-5 methods.
  if (!options.grpc_provider_methods) {
    auto provider = std::make_shared<const statuscake::ProviderDefinition>(options.provider_factory());
    options.grpc_provider_methods = [provider](h2::Methods& methods, h2::BlockingCalls& blocking) {
      h2services::AddProviderMethods(methods, std::make_shared<ProviderState>(provider), blocking);
    };
  }
  // 2. What each protocol version serves.
  PluginSetsByVersion sets = BuildPluginSets(options.provider_factory, options.grpc_provider_methods);

  // 3. Only the host may start the plug-in.
  if (Env(kCookieKey.data()) != kCookieValue) {
    platform::WriteAll(platform::StandardError(), kCookieMessage);
    Exit(1);
  }

  // 4. Protocol version.
  std::string report;
  NegotiatedProtocol protocol = NegotiateProtocol(Env("PLUGIN_PROTOCOL_VERSIONS"), sets, report);
  if (!report.empty()) platform::WriteAll(platform::StandardError(), report);

  // 5. Logs keep going to the real standard error after step 13.
  auto real_stderr = platform::DuplicateStandardError();
  if (!real_stderr.ok()) FailPreparing(real_stderr.error());
  base::SetLogWriter([fd = std::make_shared<platform::FileHandle>(std::move(real_stderr).value())](
                         std::string_view bytes) { platform::WriteAll(fd->get(), bytes); });
  auto log = std::make_shared<const ServeLog>();

  // 6. The pipes that will stand in for standard output and error.
  auto out_pipe = platform::CreatePipe();
  if (!out_pipe.ok()) FailPreparing(out_pipe.error());
  auto err_pipe = platform::CreatePipe();
  if (!err_pipe.ok()) FailPreparing(err_pipe.error());

  // 7. The listener; closed whenever this function returns.
  auto listener = OpenPluginListener(Env("PLUGIN_MIN_PORT"), Env("PLUGIN_MAX_PORT"));
  if (!listener.ok()) {
    log->Error("plugin init error", {{"error", listener.error()}});
    return;
  }

  // 8. Mutual TLS.
  std::optional<TlsSettings> tls = SetUpMutualTls(Env("PLUGIN_CLIENT_CERT"), *log);
  std::string cert_field = tls ? tls->server.der_base64 : std::string();

  // 9. The protocol server.
  std::unique_ptr<ProtocolServer> server;
  if (protocol.kind == ProtocolKind::Grpc) {
    server = NewH2Server(std::move(protocol.plugins), std::move(tls), log, kStopGrace);
  } else {
    auto wrapper = NewConnectionWrapper(tls);
    if (!wrapper.ok()) {
      log->Error("failed to parse client certificate", {{"error", wrapper.error()}});
      Exit(2);
    }
    server = NewNetRPCServer({std::move(protocol.plugins), std::move(out_pipe->read), std::move(err_pipe->read),
                              std::move(wrapper).value(), log});
  }
  server->Init();
  if (auto taken = server->TakeOverPort(**listener); !taken.ok()) {
    log->Error("plugin init error", {{"error", taken.error()}});
    return;
  }

  // 10, 11. Announce the address, then the handshake line in one write.
  log->Debug("plugin address", {{"network", std::string("tcp")}, {"address", (*listener)->address()}});
  platform::WriteAll(platform::StandardOutput(),
                     HandshakeLine(protocol.version, (*listener)->address(), protocol.kind, cert_field));

  // From here on the host may stop reading standard error at any moment:
  // entries go through the log's queue, so that no call waits for a write
  // (the ones before went straight to standard error, in order).
  if (base::Status queued = base::StartLogQueue(); !queued.ok()) {
    base::LogLine("[ERR] plugin: the log is written directly: " + queued.error().message());
  }

  // 12. Interrupts no longer end the process.
  WatchInterrupts(log);

  // 13. The rest of the program writes into the pipes.
  if (auto redirected = platform::RedirectStandardStreams(out_pipe->write, err_pipe->write); !redirected.ok()) {
    base::LogLine("[ERR] plugin: redirecting the standard streams failed: " + redirected.error().message());
  }
  out_pipe->write.Reset();
  err_pipe->write.Reset();
  // Under protocol 5 nothing forwards what the program writes there (a
  // library's own output, for one). The read ends are closed, so such a write fails at
  // once as on any closed pipe (the process ignores broken pipes) instead of
  // blocking on a full one, and no thread is spent reading to throw away.
  // (The protocol-4 server took the read ends and forwards them.)
  out_pipe->read.Reset();
  err_pipe->read.Reset();

  // 14. Serve until the server says serving has ended. Calls in progress
  // then are abandoned: the server closes their connections and cancels
  // them, and whatever still runs after the grace period (a call held by a
  // service that never answers) does not keep the process alive.
  ServingEndedEvent served;
  base::Result<std::thread> serving = base::StartThread([&] {
    server->Serve(**listener);
    served.Raise();
  });
  if (!serving.ok()) {
    // Nothing is served: the end, with the reason, as when the listener
    // cannot be opened.
    log->Error("plugin init error", {{"error", serving.error()}});
    (void)base::FlushLog(kLogExitWait);
    return;
  }
  server->WaitServingEnded();
  (*listener)->Close();
  if (options.on_stop) options.on_stop();
  if (!served.WaitFor(kStopGrace)) {
    base::HoldLogForExit(kLogExitWait);
    std::_Exit(0);
  }
  serving->join();
  (void)base::FlushLog(kLogExitWait);
}

}  // namespace plugin
