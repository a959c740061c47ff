// Serving one multiplexed connection under protocol 4: its control stream
// with the objects "Control" and "Dispenser", the copies of the plug-in's
// standard output and standard error into its second and third streams, its
// StreamBroker, and the provider objects it dispenses.
//
// Thread safety: ServeConnection may run for many connections at once with
// one ConnectionContext; the context must outlive every call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "plugin/mux/session.h"
#include "plugin/negotiation/negotiation.h"
#include "plugin/netrpc/pipe_source.h"
#include "plugin/netrpc/stream_broker.h"
#include "plugin/rpc/task_group.h"

namespace plugin::netrpc {

// Calls in progress on the provider streams of every connection of the
// process, their dispensed plug-ins and the clients of the host's input
// service that calls hold, together: a bound on the threads that the hosts'
// calls can make the process hold, below what a 32-bit process has room for.
// A call beyond it is answered with "too many calls in progress in the
// plug-in (320)".
inline constexpr size_t kMaxProcessTasks = 320;

// The process's one budget of kMaxProcessTasks.
mux::TaskBudget& ProcessTaskBudget();

struct ConnectionContext {
  // The version-4 plug-in set: "provider" and "provisioner".
  PluginSet plugins;
  // The pipes behind the redirected standard output and standard error.
  std::shared_ptr<PipeSource> stdout_source;
  std::shared_ptr<PipeSource> stderr_source;
  // "Control.Quit", run once its reply has been written.
  std::function<void()> quit;
  // The StreamBroker's waits (5 seconds; shorter in tests).
  StreamBroker::Options broker;
  // What every connection's task budget takes from (a budget of its own in
  // tests); outlives every connection.
  mux::TaskBudget* process_budget = &ProcessTaskBudget();
};

// The start of a connection: the host opens its control, standard-output
// and standard-error streams.
struct ConnectionSetup {
  // When those three streams must be open; a connection that has not opened
  // them by then is closed (with the control stream's "[ERR]" log line).
  mux::Deadline deadline;
  // Called once the three streams are open.
  std::function<void()> established;
  // Takes the log line of a setup that failed (the control stream's or an
  // output stream's "[ERR]" line); empty, the line goes to the log as it is.
  std::function<void(const std::string& line)> failed;
};

// Dispensed plug-ins at once per connection; a dispense beyond that is
// refused with "too many plug-ins dispensed on this connection (256)".
inline constexpr size_t kMaxDispensed = 256;
// Calls in progress on the provider streams of one connection, its
// dispensed plug-ins and the clients of the host's input service, together;
// a call beyond that is answered with "too many calls in progress on this
// connection (512)". (The control stream has its own 64, so that
// Control.Quit always gets through.) Each also counts against the process's
// kMaxProcessTasks.
inline constexpr size_t kMaxConnectionTasks = 512;
// How deep a request line may nest: the request object, its "params"
// array, the argument record and a value within it as deep as the value
// decoder reads (kMaxNesting).
inline constexpr size_t kMaxLineDepth = 131;

// Serves `session` (the plug-in being the accepting side) until its control
// stream ends, then ends every task of the connection; the caller closes the
// session afterwards. Failures are reported as "[ERR] plugin: ..." log
// lines.
void ServeConnection(mux::Session& session, const ConnectionContext& context,
                     const ConnectionSetup& setup = {});

}  // namespace plugin::netrpc
