/*
 * Runs one protocol-4 connection from its first three streams to its teardown. ServeConnection
 * accepts the streams, starts threads for the two output copies and the broker, and then serves
 * control calls on its own thread until the control stream ends. A dispense call builds a provider
 * and starts a task that waits for the host to open the stream with the number returned to it.
 * Broker, budget and copies are used by reference from those threads and tasks, so the function
 * stops and waits for them before it returns.
 */
#include "plugin/netrpc/connection_serving.h"

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "plugin/codec/msgpack.h"
#include "plugin/mux/errors.h"
#include "plugin/netrpc/provider_object.h"
#include "plugin/provider/framework.h"
#include "plugin/rpc/rpc_server.h"
#include "plugin/rpc/task_group.h"

namespace plugin::netrpc {
namespace {

using nlohmann::json;

// With kMaxLineDepth at 131 this holds only while kMaxNesting is 128, so the two have to change
// together.
static_assert(kMaxLineDepth == static_cast<size_t>(kMaxNesting) + 3,
              "a value as deep as the decoder reads fits in a request line");

void CopyOutput(PipeSource::Copy& copy, mux::Stream& stream, const char* name) {
  base::Status copied = copy.Run(stream);
  // EndOfData is the ordinary end of a copy and is not logged.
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
  // "provisioner" ends here, since BuildPluginSets gives it an empty factory; calling an empty
  // std::function would throw.
  if (!legacy->provider_factory) return base::Error("plugin " + name + ": this plug-in has no " + name);
  auto definition = std::make_shared<const statuscake::ProviderDefinition>(legacy->provider_factory());
  return std::make_shared<ProviderState>(std::move(definition));
}

// Waits for the host's stream for a dispensed plug-in and serves its object
// under the name "Plugin" until the stream ends.
void ServeDispensed(StreamBroker& broker, mux::TaskBudget& budget, const std::string& name, uint32_t id,
                    const std::shared_ptr<ProviderState>& provider) {
  base::Result<std::shared_ptr<mux::Stream>> stream = broker.AcceptId(id);
  if (!stream.ok()) {
    // A session that closed while the task was waiting is a normal end of the connection, so it
    // leaves no log line.
    if (!stream.error().As<mux::SessionClosed>()) {
      base::LogLine("[ERR] plugin: plugin dispense error: " + name + ": " + stream.error().message());
    }
    return;
  }
  mux::RpcServer server(mux::RpcServer::Options{.max_depth = kMaxLineDepth, .budget = &budget});
  // The dialer lets a provider call reach back to the host: it opens the host's stream `n` and
  // starts a client on it that is given the same budget. It holds broker and budget by reference,
  // which ServeConnection keeps alive until the dispensed tasks are done.
  RegisterProviderObject(server, provider,
                         [&broker, &budget](uint32_t n) -> base::Result<std::unique_ptr<mux::RpcClient>> {
                           ASSIGN_OR_RETURN(std::shared_ptr<mux::Stream> stream, broker.Dial(n));
                           return mux::RpcClient::Start(std::move(stream), {.budget = &budget});
                         });
  server.Serve(*stream);
}

// The threads of a connection besides its calls; each one that started is
// joined when the connection ends.
class ConnectionThreads {
 public:
  ~ConnectionThreads() {
    // Destroying a joinable std::thread would terminate the process. The join blocks until each
    // body returns, so whatever ends the bodies must have happened before this object goes out of
    // scope.
    for (std::thread& t : threads_) t.join();
  }
  bool Start(const char* what, std::function<void()> body) {
    base::Result<std::thread> t = base::StartThread(std::move(body));
    if (!t.ok()) {
      base::LogLine(std::string("[ERR] plugin: ") + what + ": " + t.error().message());
      return false;
    }
    threads_.push_back(std::move(t).value());
    return true;
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace

mux::TaskBudget& ProcessTaskBudget() {
  // Never destroyed: a task left running at the end of the process may
  // still give its unit back.
  static auto* budget = new mux::TaskBudget(kMaxProcessTasks, "calls in progress in the plug-in");
  return *budget;
}

void ServeConnection(mux::Session& session, const ConnectionContext& context, const ConnectionSetup& setup) {
  auto setup_failed = [&setup](const std::string& line) {
    if (setup.failed) {
      setup.failed(line);
    } else {
      base::LogLine(line);
    }
  };
  // The streams are told apart only by the order in which they are accepted: control, then
  // standard output, then standard error.
  base::Result<std::shared_ptr<mux::Stream>> control = session.Accept(setup.deadline);
  if (!control.ok()) {
    // A host that leaves before opening a control stream is not a failure: neither `setup.failed`
    // nor the log hears of it.
    if (!control.error().As<mux::EndOfData>()) {
      setup_failed("[ERR] plugin: error accepting control connection: " + control.error().message());
    }
    return;
  }
  std::shared_ptr<mux::Stream> outputs[2];
  for (int i = 0; i < 2; ++i) {
    base::Result<std::shared_ptr<mux::Stream>> s = session.Accept(setup.deadline);
    if (!s.ok()) {
      setup_failed("[ERR] plugin: accepting stream " + std::to_string(i) + ": " + s.error().message());
      (*control)->Close();
      // Closes just the outputs accepted so far: none when i is 0, outputs[0] when i is 1.
      for (int j = 0; j < i; ++j) outputs[j]->Close();
      return;
    }
    outputs[i] = std::move(s).value();
  }
  if (setup.established) setup.established();

  base::Result<std::unique_ptr<PipeSource::Copy>> out_copy = context.stdout_source->Attach();
  // Takes over the error of the first attach, so that the one check below covers both copies, and
  // out_copy.ok() there still tells which of them failed.
  base::Result<std::unique_ptr<PipeSource::Copy>> err_copy =
      out_copy.ok() ? context.stderr_source->Attach() : out_copy.error();
  if (!err_copy.ok()) {
    base::LogLine(std::string("[ERR] plugin: stream copy '") + (out_copy.ok() ? "stderr" : "stdout") +
                  "' error: " + err_copy.error().message());
    (*control)->Close();
    for (std::shared_ptr<mux::Stream>& s : outputs) s->Close();
    return;
  }
  // Declared first, so that it outlives every group that takes from it.
  mux::TaskBudget budget(kMaxConnectionTasks, "calls in progress on this connection", context.process_budget);
  StreamBroker broker(session, context.broker);
  mux::TaskGroup dispensed(kMaxDispensed, &budget);
  {
    ConnectionThreads threads;
    // The && chain stops at the first thread that cannot start. Those already running are ended by
    // the same teardown as after a normal connection.
    const bool started = threads.Start("stream copy 'stdout'", [&] { CopyOutput(**out_copy, *outputs[0], "stdout"); }) &&
                         threads.Start("stream copy 'stderr'", [&] { CopyOutput(**err_copy, *outputs[1], "stderr"); }) &&
                         threads.Start("stream broker", [&] { broker.Run(); });
    if (started) {
      // Given no budget, unlike the provider servers, so control calls take nothing from the one
      // the provider calls share.
      mux::RpcServer objects(mux::RpcServer::Options{.max_depth = kMaxLineDepth});
      objects.Register("Control.Ping", [](const json&) -> base::Result<json> { return json(nullptr); });
      objects.Register(
          "Control.Quit", [](const json&) -> base::Result<json> { return json(nullptr); }, context.quit);
      objects.Register("Dispenser.Dispense", [&](const json& arg) -> base::Result<json> {
        if (!arg.is_string()) return base::Error("invalid argument: the plug-in name must be a string");
        const std::string name = arg.get<std::string>();
        ASSIGN_OR_RETURN(std::shared_ptr<ProviderState> provider, DispensedObject(context.plugins, name));
        // Never waits: a control call must not block on the providers. The
        // number is taken only once its task has started, so that a refused
        // dispense takes none.
        auto number = std::make_shared<std::promise<uint32_t>>();
        // The task starts without its number and blocks in id.get() until set_value below. It owns
        // its reference to the provider, so the handler can return while the task goes on.
        base::Status spawned = dispensed.TrySpawn(
            [&broker, &budget, name, id = number->get_future().share(), provider = std::move(provider)] {
              ServeDispensed(broker, budget, name, id.get(), provider);
            });
        if (!spawned.ok()) {
          // Only a full group gets the message with the limit of 256; other refusals are passed on
          // in their own words.
          if (spawned.error().As<mux::GroupFull>()) {
            return base::Error("too many plug-ins dispensed on this connection (" + std::to_string(kMaxDispensed) +
                               ")");
          }
          return spawned.error();
        }
        const uint32_t id = broker.NextId();
        // Releases the waiting task, which then accepts the stream of this number; the host learns
        // the same number from the reply.
        number->set_value(id);
        return json(id);
      });
      // Blocks until the control stream ends, which is what keeps the connection up.
      objects.Serve(*control);
    } else {
      (*control)->Close();
    }

    // The connection ends with its control stream: everything else goes too.
    session.Close();
    // Session, broker and both copies are told to end before anything is waited for; otherwise the
    // wait and the joins below could block on work that nobody has stopped.
    broker.Close();
    (*out_copy)->Stop();
    (*err_copy)->Stop();
    // Has to come while broker and budget still exist, as the tasks use both by reference. The
    // threads are joined after it, at the closing brace, while the copies and output streams
    // declared outside the block are still alive.
    dispensed.Wait();
  }  // joins the connection's threads
}

}  // namespace plugin::netrpc
