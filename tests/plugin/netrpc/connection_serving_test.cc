// One protocol-4 connection served over an in-memory session pair: the three
// streams, Control and Dispenser, dispensed providers of their own, the
// dispense wait, the output copies, Control.Quit after its reply, the
// provider object's Input over a host-side input service, and the log lines
// of failed connection setups; and the process's budget shared by two
// connections.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "../provider/fake_resource.h"
#include "log_capture.h"
#include "plugin/netrpc/connection_serving.h"
#include "plugin/rpc/jsonrpc.h"
#include "plugin/rpc/rpc_client.h"
#include "plugin/rpc/rpc_server.h"
#include "session_pair.h"

namespace plugin::netrpc {
namespace {

using nlohmann::json;
using testing::OpenNumbered;
using testing::ReadNumber;
using testing::SessionPair;

// Polls the captured log for `fragment` (the connection's tasks write it
// from threads of their own).
bool LogShows(const muxtest::LogCapture& log, const std::string& fragment) {
  // A fragment already logged returns at once; otherwise 1000 tries 10 ms apart give the writing
  // thread at least ten seconds.
  for (int i = 0; i < 1000; ++i) {
    if (log.text().find(fragment) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The host's side of a connection being served: opens its control,
// standard-output and standard-error streams, and returns the client of the
// control stream.
std::unique_ptr<mux::RpcClient> OpenConnection(mux::Session& host, std::shared_ptr<mux::Stream>* out,
                                               std::shared_ptr<mux::Stream>* err) {
  auto control = host.Open();
  auto o = host.Open();
  auto e = host.Open();
  EXPECT_TRUE(control.ok() && o.ok() && e.ok());
  if (!control.ok() || !o.ok() || !e.ok()) return nullptr;
  *out = *o;
  *err = *e;
  return mux::RpcClient::Start(*control).value();
}

// Dispenses "provider" over `control` and opens its stream.
std::unique_ptr<mux::RpcClient> DispenseProvider(mux::RpcClient& control, mux::Session& host,
                                                 uint32_t* id_out = nullptr) {
  base::Result<json> id = control.Call("Dispenser.Dispense", "provider", mux::After(std::chrono::seconds(10)));
  EXPECT_TRUE(id.ok()) << id.error().message();
  if (!id.ok()) return nullptr;
  const uint32_t id_value = id->get<uint32_t>();
  if (id_out) *id_out = id_value;
  auto stream = OpenNumbered(host, id_value);
  base::Result<uint32_t> echoed = ReadNumber(*stream);
  EXPECT_TRUE(echoed.ok()) << echoed.error().message();
  if (!echoed.ok()) return nullptr;
  EXPECT_EQ(*echoed, id_value);
  return mux::RpcClient::Start(stream).value();
}

// A provider whose configuration needs one required attribute, "token".
statuscake::ProviderDefinition ProviderAskingForAToken() {
  statuscake::ProviderDefinition p;
  p.schema["token"] = plugin::testing::Spec(statuscake::ValueType::String, statuscake::Mode::Required);
  p.schema["token"].description = "the token";
  p.schema["region"] = plugin::testing::Spec(statuscake::ValueType::String, statuscake::Mode::Optional);
  return p;
}

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : script_(std::make_shared<plugin::testing::Script>()) {
    auto out = platform::CreatePipe();
    auto err = platform::CreatePipe();
    EXPECT_TRUE(out.ok() && err.ok());
    stdout_write_ = std::move(out->write);
    stderr_write_ = std::move(err->write);
    context_.stdout_source = PipeSource::Start(std::move(out->read));
    context_.stderr_source = PipeSource::Start(std::move(err->read));
    context_.plugins["provider"] = LegacyPlugin{[this] {
      ++factory_calls_;
      return plugin::testing::FakeProvider(script_);
    }};
    // A name without a factory: dispensing it has to fail just as an unregistered name does.
    context_.plugins["provisioner"] = LegacyPlugin{};
    context_.quit = [this] { ++quits_; };
  }

  ~ConnectionTest() override {
    // Closing the control stream and then the host's session makes ServeConnection return, so the
    // wait on serving_ can end. The plug-in session is closed last because the serving thread
    // works on it until then.
    control_.reset();
    pair_.host->Close();
    // The future is invalid if the test never started serving or already took its result; a second
    // get() on it would be undefined.
    if (serving_.valid()) serving_.get();
    pair_.plugin->Close();
  }

  // Starts serving and opens the control, standard-output and
  // standard-error streams as the host does.
  void Connect() {
    serving_ = std::async(std::launch::async, [this] { ServeConnection(*pair_.plugin, context_); });
    control_ = OpenConnection(*pair_.host, &stdout_, &stderr_);
    ASSERT_TRUE(control_);
  }

  base::Result<json> Control(const char* method, const json& arg = nullptr) {
    // The deadline turns a connection that stopped answering into a failed call instead of a test
    // that hangs.
    return control_->Call(method, arg, mux::After(std::chrono::seconds(10)));
  }

  // Dispenses "provider" and opens its stream.
  std::unique_ptr<mux::RpcClient> Provider(uint32_t* id_out = nullptr) {
    return DispenseProvider(*control_, *pair_.host, id_out);
  }

  muxtest::LogCapture log_;
  // A process budget of the test's own, when it sets one (outlives the
  // connection's tasks).
  std::optional<mux::TaskBudget> process_budget_;
  std::shared_ptr<plugin::testing::Script> script_;
  std::atomic<int> factory_calls_{0};
  std::atomic<int> quits_{0};
  ConnectionContext context_;
  platform::FileHandle stdout_write_, stderr_write_;
  SessionPair pair_;
  // A future from std::async waits for its task when destroyed, so the connection must have ended
  // before the members go.
  std::future<void> serving_;
  std::shared_ptr<mux::Stream> stdout_, stderr_;
  std::unique_ptr<mux::RpcClient> control_;
};

TEST_F(ConnectionTest, PingAndDispense) {
  Connect();
  EXPECT_EQ(Control("Control.Ping").value(), json(nullptr));

  uint32_t first_id = 0, second_id = 0;
  auto first = Provider(&first_id);
  auto second = Provider(&second_id);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first_id, 1u);
  EXPECT_EQ(second_id, 2u);
  EXPECT_EQ(factory_calls_.load(), 2);
  EXPECT_EQ(first->Call("Plugin.Resources", nullptr).value(),
            (json::array({{{"name", "fake_thing"}, {"importable", true}, {"schema_available", true}}})));

  // Own whole-number flags: only the first provider has exported its schema.
  ASSERT_TRUE(first->Call("Plugin.GetSchema", nullptr).ok());
  const json config = {{"type", "fake_thing"}, {"config", {{"name", "n"}, {"size", 1.5}}}};
  EXPECT_EQ(first->Call("Plugin.ValidateResource", config).value()["errors"],
            (json::array({{{"message", "size: must be a whole number, got 1.5"}}})));
  // The same 1.5 passes here because no Plugin.GetSchema call reached the second provider; state
  // shared between the two would bring the first one's error.
  EXPECT_EQ(second->Call("Plugin.ValidateResource", config).value()["errors"], json::array());

  base::Result<json> unknown = Control("Dispenser.Dispense", "nonesuch");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown plugin type: nonesuch");
  EXPECT_FALSE(Control("Dispenser.Dispense", "provisioner").ok());
  EXPECT_FALSE(Control("Dispenser.Dispense", 3).ok());
  // Neither the unknown name, the name without a factory nor the argument that is not text reached
  // the factory, and the ping after them shows the control stream outlives refused calls.
  EXPECT_EQ(factory_calls_.load(), 2);
  EXPECT_EQ(Control("Control.Ping").value(), json(nullptr));
}

TEST_F(ConnectionTest, ADispenseWhoseStreamNeverComesIsLogged) {
  Connect();
  base::Result<json> id = Control("Dispenser.Dispense", "provider");
  ASSERT_TRUE(id.ok());
  // The dispense has already been answered when its wait for the stream runs out, so the failure
  // is looked for in the log. The accept timeout has to stay below the ten seconds LogShows waits.
  EXPECT_TRUE(LogShows(log_, "[ERR] plugin: plugin dispense error: provider: timeout waiting for accept"));
  EXPECT_EQ(Control("Control.Ping").value(), json(nullptr));
}

TEST_F(ConnectionTest, OutputArrivesOnTheSecondAndThirdStreams) {
  Connect();
  ASSERT_TRUE(Control("Control.Ping").ok());  // the copies are running
  ASSERT_TRUE(platform::WriteAll(stdout_write_.get(), "to stdout\n"));
  ASSERT_TRUE(platform::WriteAll(stderr_write_.get(), "to stderr\n"));
  char buf[10];
  ASSERT_TRUE(stdout_->ReadFull(buf, sizeof buf, mux::After(std::chrono::seconds(10))).ok());
  EXPECT_EQ(std::string(buf, sizeof buf), "to stdout\n");
  ASSERT_TRUE(stderr_->ReadFull(buf, sizeof buf, mux::After(std::chrono::seconds(10))).ok());
  EXPECT_EQ(std::string(buf, sizeof buf), "to stderr\n");
}

TEST_F(ConnectionTest, QuitRunsAfterItsReply) {
  Connect();
  EXPECT_EQ(Control("Control.Quit").value(), json(nullptr));
  // The reply can arrive before quit has run, so the count is polled for about a second instead of
  // read once.
  for (int i = 0; i < 1000 && quits_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(quits_.load(), 1);
}

TEST_F(ConnectionTest, TheConnectionEndsWithItsControlStream) {
  Connect();
  auto provider = Provider();
  ASSERT_TRUE(provider);
  control_.reset();  // closes the control stream
  // Returning from get() is itself the check that serving ended. It also leaves the future
  // invalid, which the destructor tests for.
  serving_.get();
  // The provider's stream went with the connection.
  EXPECT_FALSE(provider->Call("Plugin.Resources", nullptr, mux::After(std::chrono::seconds(10))).ok());
}

TEST_F(ConnectionTest, InputAsksTheHostsInputService) {
  context_.plugins["provider"] = LegacyPlugin{ProviderAskingForAToken};
  Connect();
  auto provider = Provider();
  ASSERT_TRUE(provider);
  // The host's input service under number 500.
  std::atomic<int> questions{0};
  std::thread service([&] {
    auto s = pair_.host->Accept();
    if (!s.ok()) return;
    base::Result<uint32_t> n = ReadNumber(**s);
    if (!n.ok() || !(*s)->Write(EncodeStreamNumber(*n)).ok()) return;
    mux::RpcServer input;
    input.Register("Plugin.Input", [&](const json& q) -> base::Result<json> {
      ++questions;
      EXPECT_EQ(q, (json{{"id", "token"}, {"query", "token"}, {"description", "the token"}}));
      return json("secret");
    });
    input.Serve(*s);
  });
  base::Result<json> got = provider->Call("Plugin.Input", {{"input", 500}, {"config", {{"region", "eu"}}}},
                                          mux::After(std::chrono::seconds(10)));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (json{{"config", {{"region", "eu"}, {"token", "secret"}}}, {"error", nullptr}}));
  EXPECT_EQ(questions.load(), 1);
  service.join();

  EXPECT_FALSE(provider->Call("Plugin.Input", {{"input", -1}}).ok()) << "a stream number is required";
}

TEST_F(ConnectionTest, AProviderStreamWhoseHostStopsReadingHoldsUpNothingElse) {
  Connect();
  base::Result<json> id = Control("Dispenser.Dispense", "provider");
  ASSERT_TRUE(id.ok());
  auto stalled = OpenNumbered(*pair_.host, id->get<uint32_t>());
  // Far more replies than the stream's window holds, none of them read.
  std::string requests;
  const json ask = {{"resource_types", {"fake_thing"}}};
  for (int i = 0; i < 2000; ++i) requests += mux::EncodeRequest({"Plugin.GetSchema", ask, i});
  // Keeps the write below from blocking on its own: a larger batch could wait for a reader that is
  // itself stuck on unread replies. With 2000 requests, each may take just under 100 bytes on
  // average.
  ASSERT_LT(requests.size(), size_t{200000}) << "the requests fit the stream's window";
  ASSERT_TRUE(stalled->Write(requests, mux::After(std::chrono::seconds(10))).ok());
  // Gives the plug-in time to fill the window with replies and get stuck writing; a ping sent
  // sooner could pass without testing the stall.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The control stream and a second provider are served meanwhile.
  base::Result<json> ping = Control("Control.Ping");
  ASSERT_TRUE(ping.ok()) << ping.error().message();
  EXPECT_EQ(*ping, json(nullptr));
  auto other = Provider();
  ASSERT_TRUE(other);
  base::Result<json> resources = other->Call("Plugin.Resources", nullptr, mux::After(std::chrono::seconds(10)));
  EXPECT_TRUE(resources.ok()) << resources.error().message();
  // Ending the connection ends the blocked calls too (the fixture waits).
}

TEST_F(ConnectionTest, ACleanEndBeforeTheControlStreamIsSilent) {
  serving_ = std::async(std::launch::async, [this] { ServeConnection(*pair_.plugin, context_); });
  pair_.host->Close();
  serving_.get();
  EXPECT_EQ(log_.text().find("[ERR] plugin:"), std::string::npos) << log_.text();
}

TEST_F(ConnectionTest, AMissingOutputStreamIsLogged) {
  serving_ = std::async(std::launch::async, [this] { ServeConnection(*pair_.plugin, context_); });
  auto control = pair_.host->Open();
  ASSERT_TRUE(control.ok());
  ASSERT_TRUE((*control)->Write("").ok());
  // Lets the serving thread accept the control stream before the session closes; otherwise the end
  // could look like the silent one of the test above.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pair_.host->Close();
  serving_.get();
  EXPECT_TRUE(LogShows(log_, "[ERR] plugin: accepting stream 0: ")) << log_.text();
}

// Calls across connections share the process's budget: an Input call that
// the host never answers holds two units (its task and the client of the
// host's input service); beyond the budget a call or dispense on another
// connection is refused with the budget's error, control calls go on, and
// the units come back when the held call ends.
TEST_F(ConnectionTest, TheProcessBudgetBoundsCallsAcrossConnections) {
  mux::TaskBudget& process = process_budget_.emplace(4, "calls in progress in the plug-in");
  context_.process_budget = &process;
  context_.plugins["provider"] = LegacyPlugin{ProviderAskingForAToken};
  Connect();
  SessionPair second;
  auto second_serving = std::async(std::launch::async, [&] { ServeConnection(*second.plugin, context_); });
  std::shared_ptr<mux::Stream> second_out, second_err;
  std::unique_ptr<mux::RpcClient> second_control = OpenConnection(*second.host, &second_out, &second_err);
  ASSERT_TRUE(second_control);

  auto held = Provider();
  auto other = DispenseProvider(*second_control, *second.host);
  ASSERT_TRUE(held && other);
  EXPECT_EQ(process.used(), 2u) << "one unit per dispensed provider";

  // The host's input service takes the stream and never answers.
  std::promise<std::shared_ptr<mux::Stream>> input_stream;
  std::thread service([&] {
    auto s = pair_.host->Accept();
    if (!s.ok()) return input_stream.set_value(nullptr);
    base::Result<uint32_t> n = ReadNumber(**s);
    if (n.ok()) (void)(*s)->Write(EncodeStreamNumber(*n));
    input_stream.set_value(*s);
  });
  auto input = std::async(std::launch::async, [&] {
    return held->Call("Plugin.Input", {{"input", 500}, {"config", nullptr}}, mux::After(std::chrono::seconds(30)));
  });
  std::shared_ptr<mux::Stream> host_input = input_stream.get_future().get();
  service.join();
  ASSERT_TRUE(host_input);
  for (int i = 0; i < 1000 && process.used() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(process.used(), 4u) << "the held Input call and its client of the input service";

  base::Result<json> refused = other->Call("Plugin.Resources", nullptr, mux::After(std::chrono::seconds(10)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "too many calls in progress in the plug-in (4)");
  base::Result<json> not_dispensed =
      second_control->Call("Dispenser.Dispense", "provider", mux::After(std::chrono::seconds(10)));
  ASSERT_FALSE(not_dispensed.ok());
  EXPECT_EQ(not_dispensed.error().message(), "too many calls in progress in the plug-in (4)");
  EXPECT_TRUE(second_control->Call("Control.Ping", nullptr, mux::After(std::chrono::seconds(10))).ok());
  EXPECT_TRUE(Control("Control.Ping").ok());

  // The host ends its input service: the held call ends with an error
  // record, and its units come back.
  host_input->Close();
  base::Result<json> ended = input.get();
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  EXPECT_FALSE((*ended)["error"].is_null());
  base::Result<json> served = base::Error("not called");
  for (int i = 0; i < 1000; ++i) {
    served = other->Call("Plugin.Resources", nullptr, mux::After(std::chrono::seconds(10)));
    if (served.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served.ok()) << served.error().message();

  other.reset();
  second_control.reset();
  second.host->Close();
  second_serving.get();
  second.plugin->Close();
}

}  // namespace
}  // namespace plugin::netrpc
