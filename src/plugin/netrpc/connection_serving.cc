#include "plugin/netrpc/connection_serving.h"

#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "base/log.h"
#include "plugin/mux/errors.h"
#include "plugin/netrpc/provider_object.h"
#include "plugin/provider/framework.h"
#include "plugin/rpc/rpc_server.h"
#include "plugin/rpc/task_group.h"

namespace plugin::netrpc {
namespace {

using nlohmann::json;

// Dispensed plug-ins whose streams are waited for or served at once, per
// connection; a dispense beyond that waits for one to end.
constexpr size_t kMaxDispensed = 256;

void CopyOutput(PipeSource::Copy& copy, mux::Stream& stream, const char* name) {
  base::Status copied = copy.Run(stream);
  if (!copied.ok() && !copied.error().As<mux::EndOfData>()) {
    base::LogLine(std::string("[ERR] plugin: stream copy '") + name + "' error: " + copied.error().message());
  }
}

// The object of the named plug-in: a provider of its own for "provider".
base::Result<std::shared_ptr<ProviderState>> DispensedObject(const PluginSet& plugins, const std::string& name) {
  auto it = plugins.find(name);
  if (it == plugins.end()) return base::Error("unknown plugin type: " + name);
  const LegacyPlugin* legacy = std::get_if<LegacyPlugin>(&it->second);
  if (!legacy) return base::Error("plugin " + name + " is not served over this protocol");
  if (!legacy->provider_factory) return base::Error("plugin " + name + ": this plug-in has no " + name);
  auto definition = std::make_shared<const statuscake::ProviderDefinition>(legacy->provider_factory());
  return std::make_shared<ProviderState>(std::move(definition));
}

// Waits for the host's stream for a dispensed plug-in and serves its object
// under the name "Plugin" until the stream ends.
void ServeDispensed(StreamBroker& broker, const std::string& name, uint32_t id,
                    const std::shared_ptr<ProviderState>& provider) {
  base::Result<std::shared_ptr<mux::Stream>> stream = broker.AcceptId(id);
  if (!stream.ok()) {
    if (!stream.error().As<mux::SessionClosed>()) {
      base::LogLine("[ERR] plugin: plugin dispense error: " + name + ": " + stream.error().message());
    }
    return;
  }
  mux::RpcServer server;
  RegisterProviderObject(server, provider, [&broker](uint32_t n) { return broker.Dial(n); });
  server.Serve(*stream);
}

}  // namespace

void ServeConnection(mux::Session& session, const ConnectionContext& context) {
  base::Result<std::shared_ptr<mux::Stream>> control = session.Accept();
  if (!control.ok()) {
    if (!control.error().As<mux::EndOfData>()) {
      base::LogLine("[ERR] plugin: error accepting control connection: " + control.error().message());
    }
    return;
  }
  std::shared_ptr<mux::Stream> outputs[2];
  for (int i = 0; i < 2; ++i) {
    base::Result<std::shared_ptr<mux::Stream>> s = session.Accept();
    if (!s.ok()) {
      base::LogLine("[ERR] plugin: accepting stream " + std::to_string(i) + ": " + s.error().message());
      (*control)->Close();
      for (int j = 0; j < i; ++j) outputs[j]->Close();
      return;
    }
    outputs[i] = std::move(s).value();
  }

  std::unique_ptr<PipeSource::Copy> out_copy = context.stdout_source->Attach();
  std::unique_ptr<PipeSource::Copy> err_copy = context.stderr_source->Attach();
  std::thread out_task([&] { CopyOutput(*out_copy, *outputs[0], "stdout"); });
  std::thread err_task([&] { CopyOutput(*err_copy, *outputs[1], "stderr"); });

  StreamBroker broker(session, context.broker);
  std::thread broker_task([&] { broker.Run(); });

  mux::TaskGroup dispensed(kMaxDispensed);
  mux::RpcServer objects;
  objects.Register("Control.Ping", [](const json&) -> base::Result<json> { return json(nullptr); });
  objects.Register(
      "Control.Quit", [](const json&) -> base::Result<json> { return json(nullptr); }, context.quit);
  objects.Register("Dispenser.Dispense", [&](const json& arg) -> base::Result<json> {
    if (!arg.is_string()) return base::Error("invalid argument: the plug-in name must be a string");
    const std::string name = arg.get<std::string>();
    ASSIGN_OR_RETURN(std::shared_ptr<ProviderState> provider, DispensedObject(context.plugins, name));
    const uint32_t id = broker.NextId();
    dispensed.Spawn([&broker, name, id, provider = std::move(provider)] {
      ServeDispensed(broker, name, id, provider);
    });
    return json(id);
  });
  objects.Serve(*control);

  // The connection ends with its control stream: everything else goes too.
  session.Close();
  broker.Close();
  out_copy->Stop();
  err_copy->Stop();
  dispensed.Wait();
  broker_task.join();
  out_task.join();
  err_task.join();
}

}  // namespace plugin::netrpc
