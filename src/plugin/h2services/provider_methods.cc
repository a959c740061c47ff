/*
 * Registers the provider's methods as unary handlers that turn request bytes into a typed message,
 * call a framework function on the shared state and serialise what it filled in. Two templates
 * carry the whole path: one runs the function inside the handler, the other parses there and hands
 * the rest to another thread. The table at the end picks the template for each method, and for the
 * blocking ones also how an unreadable request ends. On the blocking path a cancellation object
 * built from the call stays installed while the function runs, so that the function's waits can be
 * given up.
 */
#include "plugin/h2services/provider_methods.h"

#include <string>
#include <utility>

#include "base/cancel.h"
#include "gnplugin5.pb.h"

namespace plugin::h2services {
namespace {

// A blocking call is given up when the client reset it, the connection
// went, or its deadline passed. The deadline is read against the clock
// here too, so that a loop whose timer is late does not keep a request to
// the service going.
class CallCancellation final : public base::CallCancellation {
 public:
  explicit CallCancellation(h2::Call call) : call_(std::move(call)) {}
  // An empty result means the call may go on. The deadline is tested before cancelled(), so a call
  // that is both late and cancelled reports the deadline. With a deadline at 10.000 s and the
  // clock at 10.002 s, the reason is the deadline even if the loop has not yet marked the call.
  std::string_view Reason() const override {
    const auto deadline = call_.deadline();
    if ((deadline && h2::Clock::now() >= *deadline) || call_.cancellation() == h2::StatusCode::kDeadlineExceeded) {
      return "the call's deadline passed";
    }
    if (call_.cancelled()) return "the host cancelled the call";
    return {};
  }

 private:
  const h2::Call call_;
};

template <typename Request, typename Response>
using Function = void (*)(ProviderState&, const Request&, Response*);

// How a request that is no valid encoding of its message ends, as hosts
// have always seen it end: with UNIMPLEMENTED and no message, or for
// ReadResource and ApplyResourceChange with INTERNAL and protobuf's own
// text.
enum class Unreadable { kUnimplemented, kInternal };

// The request parsed, or the call ended.
template <typename Request>
bool Parse(const std::string& bytes, Request& request, const h2::Call& call, Unreadable unreadable) {
  // On false the call has already been finished, so the caller must return without replying.
  if (request.ParseFromString(bytes)) return true;
  if (unreadable == Unreadable::kInternal) {
    call.Finish({h2::StatusCode::kInternal, request.InitializationErrorString()});
  } else {
    call.Finish({h2::StatusCode::kUnimplemented, ""});
  }
  return false;
}

// For functions that only compute: `function` runs on the thread that serves the connections, so
// one that waited would hold up all of them. The handler's copy of the `state` pointer keeps the
// provider state alive as long as the handler is registered.
template <typename Request, typename Response>
void AddInline(h2::Methods& methods, std::string_view name, const std::shared_ptr<ProviderState>& state,
               Function<Request, Response> function) {
  methods.AddUnary("/gnplugin5.Provider/" + std::string(name),
                   [state, function](const std::string& bytes, const h2::Call& call) {
                     Request request;
                     if (!Parse(bytes, request, call, Unreadable::kUnimplemented)) return;
                     Response response;
                     function(*state, request, &response);
                     call.Reply(response.SerializeAsString());
                   });
}

// Parsing stays in the handler, so an unreadable request never takes up a thread. Just the
// framework function, the serialising and the reply move to `blocking`, which is held by reference
// and has to outlive the handler.
template <typename Request, typename Response>
void AddBlocking(h2::Methods& methods, std::string_view name, const std::shared_ptr<ProviderState>& state,
                 h2::BlockingCalls& blocking, Function<Request, Response> function, Unreadable unreadable) {
  methods.AddUnary("/gnplugin5.Provider/" + std::string(name),
                   [state, function, &blocking, unreadable](const std::string& bytes, const h2::Call& call) {
                     // On the heap and shared, because the handler may return before the work
                     // runs; copying the closure then copies a pointer and not the message.
                     auto request = std::make_shared<Request>();
                     if (!Parse(bytes, *request, call, unreadable)) return;
                     // Everything is captured by value, as the handler's `bytes` and `call`
                     // references may be gone by the time the work starts.
                     const bool taken = blocking.Run([state, function, request, call] {
                       if (call.cancelled()) return;  // gone while the work waited for its thread
                       const CallCancellation cancellation(call);
                       // Declared after `cancellation`, so it is destroyed first: the installed
                       // reference never outlives the object it points to. Both live on the
                       // worker's stack and cover the whole framework call.
                       const base::ScopedCallCancellation scope(cancellation);
                       Response response;
                       function(*state, *request, &response);
                       call.Reply(response.SerializeAsString());
                     });
                     // Refused work has not run and so has not answered, which leaves this as the
                     // call's one ending. When the work was taken, the handler must not touch the
                     // call's outcome any more.
                     if (!taken) call.Finish({h2::StatusCode::kResourceExhausted, std::string(kTooManyBlockingCalls)});
                   });
}

}  // namespace

// A method whose function starts to wait on the network has to move from AddInline to AddBlocking,
// or it stalls the loop.
void AddProviderMethods(h2::Methods& methods, const std::shared_ptr<ProviderState>& state, h2::BlockingCalls& blocking) {
  namespace pb = gnplugin5;
  // In the service's declaration order.
  AddInline<pb::GetProviderSchema::Request, pb::GetProviderSchema::Response>(methods, "GetSchema", state,
                                                                             &GetSchema);
  AddInline<pb::PrepareProviderConfig::Request, pb::PrepareProviderConfig::Response>(
      methods, "PrepareProviderConfig", state, &PrepareProviderConfig);
  AddInline<pb::ValidateResourceTypeConfig::Request, pb::ValidateResourceTypeConfig::Response>(
      methods, "ValidateResourceTypeConfig", state, &ValidateResourceTypeConfig);
  AddInline<pb::ValidateDataSourceConfig::Request, pb::ValidateDataSourceConfig::Response>(
      methods, "ValidateDataSourceConfig", state, &ValidateDataSourceConfig);
  AddInline<pb::UpgradeResourceState::Request, pb::UpgradeResourceState::Response>(
      methods, "UpgradeResourceState", state, &UpgradeResourceState);
  AddInline<pb::Configure::Request, pb::Configure::Response>(methods, "Configure", state, &Configure);
  AddBlocking<pb::ReadResource::Request, pb::ReadResource::Response>(methods, "ReadResource", state, blocking,
                                                                     &ReadResource, Unreadable::kInternal);
  AddInline<pb::PlanResourceChange::Request, pb::PlanResourceChange::Response>(methods, "PlanResourceChange",
                                                                               state, &PlanResourceChange);
  AddBlocking<pb::ApplyResourceChange::Request, pb::ApplyResourceChange::Response>(
      methods, "ApplyResourceChange", state, blocking, &ApplyResourceChange, Unreadable::kInternal);
  // Runs on another thread like the read and apply methods, yet ends an unreadable request with
  // UNIMPLEMENTED: where a method runs and how a bad request ends are chosen separately.
  AddBlocking<pb::ImportResourceState::Request, pb::ImportResourceState::Response>(
      methods, "ImportResourceState", state, blocking, &ImportResourceState, Unreadable::kUnimplemented);
  AddInline<pb::ReadDataSource::Request, pb::ReadDataSource::Response>(methods, "ReadDataSource", state,
                                                                       &ReadDataSource);
  AddInline<pb::Stop::Request, pb::Stop::Response>(methods, "Stop", state, &Stop);
}

}  // namespace plugin::h2services
