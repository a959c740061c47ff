// The provider methods served through an h2 connection, driven by the
// in-memory HTTP/2 test client: a plan answered on the connection's thread
// as the framework answers it, an apply and an import run on threads of
// their own, the cancellation a blocking call sees when the client resets
// it or its deadline passes, the bound on blocking calls, and unreadable
// requests.
#include "plugin/h2services/provider_methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/thread.h"
#include "plugin/h2services/served.h"
#include "plugin/provider/fake_resource.h"
#include "plugin/provider/fixtures.h"

namespace plugin::h2services {
namespace {

using namespace std::chrono_literals;
using plugin::testing::Dynamic;
using plugin::testing::FakeState;
using plugin::testing::kFakeType;
using plugin::testing::NullOf;
using plugin::testing::Obj;
using plugin::testing::Script;
using plugin::testing::Str;

constexpr char kApply[] = "/gnplugin5.Provider/ApplyResourceChange";

// A flag one thread raises and another waits for, with a deadline.
class Latch {
 public:
  void Raise() {
    const std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

class ProviderMethodsTest : public ::testing::Test {
 protected:
  // A connection serving the provider methods of state_ (a new one, after
  // the one before has gone).
  void Serve(size_t max_threads = h2::OnDemandThreads::kDefaultMaxThreads) {
    served_.reset();
    threads_ = std::make_unique<h2::OnDemandThreads>(max_threads);
    served_ = std::make_unique<testing::Served>();
    AddProviderMethods(*served_->methods, state_, *threads_);
    served_->Open();
  }

  std::string CreateRequest(const std::string& name) const {
    gnplugin5::ApplyResourceChange::Request req;
    req.set_type_name(kFakeType);
    const HostValue planned = Obj(type_).Set("name", Str(name)).Unknown("id").Unknown("state").Unknown("score");
    *req.mutable_prior_state() = Dynamic(NullOf(type_), type_);
    *req.mutable_planned_state() = Dynamic(planned, type_);
    *req.mutable_config() = Dynamic(planned, type_);
    return req.SerializeAsString();
  }

  template <typename Response>
  static Response ReplyOf(const h2::test::TestClient::Response& r) {
    EXPECT_TRUE(r.status().ok()) << r.status().message;
    const auto messages = r.messages();
    Response out;
    EXPECT_EQ(messages.size(), 1u);
    if (messages.size() == 1) {
      EXPECT_TRUE(out.ParseFromString(messages[0]));
    }
    return out;
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<ProviderState> state_{FakeState(script_)};
  HostType type_ = *state_->ResourceType(kFakeType);
  // The threads outlive the connection (destroyed first).
  std::unique_ptr<h2::OnDemandThreads> threads_;
  std::unique_ptr<testing::Served> served_;
};

TEST_F(ProviderMethodsTest, PlanIsAnsweredOnTheLoopAsTheFrameworkAnswersIt) {
  Serve();
  gnplugin5::PlanResourceChange::Request req;
  req.set_type_name(kFakeType);
  *req.mutable_prior_state() = Dynamic(NullOf(type_), type_);
  *req.mutable_proposed_new_state() = Dynamic(Obj(type_).Set("name", Str("n")), type_);
  *req.mutable_config() = Dynamic(Obj(type_).Set("name", Str("n")), type_);
  const int32_t id = served_->Call("/gnplugin5.Provider/PlanResourceChange", req.SerializeAsString());
  // No wait: the reply is there once the request has been read.
  served_->client->Pump();
  const auto& r = served_->client->response(id);
  ASSERT_TRUE(r.closed);
  EXPECT_TRUE(r.status().ok()) << r.status().message;
  gnplugin5::PlanResourceChange::Response direct;
  PlanResourceChange(*state_, req, &direct);
  ASSERT_EQ(r.messages().size(), 1u);
  EXPECT_EQ(r.messages()[0], direct.SerializeAsString());
  const auto planned = plugin::testing::Decode(direct.planned_state(), type_);
  EXPECT_EQ(plugin::testing::Attr(planned, "size"), plugin::testing::Num(10));  // the declared default
  EXPECT_EQ(threads_->running(), 0u);
}

TEST_F(ProviderMethodsTest, ApplyAndImportRunOffTheLoopThread) {
  std::thread::id create_thread, import_thread;
  script_->create = [&](statuscake::ResourceView& d) {
    create_thread = std::this_thread::get_id();
    d.setIdentifier("7");
    return d.setValue("state", std::string("ready"));
  };
  script_->import = [&](statuscake::ResourceView&) {
    import_thread = std::this_thread::get_id();
    return base::Status::Ok();
  };
  Serve();
  const auto apply = ReplyOf<gnplugin5::ApplyResourceChange::Response>(
      served_->Await(served_->Call(kApply, CreateRequest("n"))));
  ASSERT_EQ(apply.diagnostics_size(), 0) << apply.diagnostics(0).summary();
  const HostValue created = plugin::testing::Decode(apply.new_state(), type_);
  EXPECT_EQ(plugin::testing::Attr(created, "id"), Str("7"));
  EXPECT_EQ(plugin::testing::Attr(created, "state"), Str("ready"));
  EXPECT_TRUE(apply.legacy_type_system());

  gnplugin5::ImportResourceState::Request import;
  import.set_type_name(kFakeType);
  import.set_id("12");
  const auto imported = ReplyOf<gnplugin5::ImportResourceState::Response>(
      served_->Await(served_->Call("/gnplugin5.Provider/ImportResourceState", import.SerializeAsString())));
  ASSERT_EQ(imported.imported_resources_size(), 1);
  EXPECT_EQ(plugin::testing::Attr(plugin::testing::Decode(imported.imported_resources(0).state(), type_), "id"),
            Str("12"));

  EXPECT_EQ(script_->calls, (std::vector<std::string>{"create", "import"}));
  EXPECT_NE(create_thread, std::thread::id());
  EXPECT_NE(create_thread, std::this_thread::get_id());
  EXPECT_NE(import_thread, std::this_thread::get_id());
}

// The reason a blocking operation reads from its call's cancellation, for
// the ways a call ends early.
TEST_F(ProviderMethodsTest, BlockingCallSeesTheClientsResetItsDeadlineAndTheConnectionsEnd) {
  enum class End { kReset, kDeadline, kConnectionGone };
  struct Case {
    const char* name;
    const char* timeout;  // grpc-timeout, or "" for none
    End end;
    const char* reason;
  };
  const Case cases[] = {
      {"reset", "", End::kReset, "the host cancelled the call"},
      {"reset before a distant deadline", "100S", End::kReset, "the host cancelled the call"},
      {"deadline", "100S", End::kDeadline, "the call's deadline passed"},
      {"connection gone", "", End::kConnectionGone, "the host cancelled the call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<Script>();
    state_ = FakeState(script_);

    Latch entered, left;
    std::string reason_seen;
    script_->create = [&](statuscake::ResourceView&) {
      const base::CallCancellation* cancellation = base::CurrentCallCancellation();
      entered.Raise();
      // Waits as a request to the service does, asking now and then.
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      while (cancellation && cancellation->Reason().empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
      reason_seen = cancellation ? std::string(cancellation->Reason()) : "no cancellation installed";
      left.Raise();
      return base::Error("stopped: " + reason_seen);
    };
    Serve();
    const int32_t id = served_->client->Start(kApply, h2::FrameMessage(CreateRequest("n")), 16384, true,
                                              {{"grpc-timeout", c.timeout}});
    served_->client->Pump();
    ASSERT_TRUE(entered.Wait());
    switch (c.end) {
      case End::kReset:
        served_->client->Reset(id);
        break;
      case End::kDeadline:
        served_->client->now += 101s;
        served_->server->OnTimer(served_->client->now);
        break;
      case End::kConnectionGone:
        served_->client.reset();
        served_->server.reset();
        break;
    }
    if (c.end != End::kConnectionGone) served_->client->Pump();
    ASSERT_TRUE(left.Wait());
    threads_.reset();  // the worker has finished: reason_seen is final
    EXPECT_EQ(reason_seen, c.reason);
    if (c.end == End::kConnectionGone) continue;
    const auto& r = served_->client->response(id);
    EXPECT_TRUE(r.closed);
    if (c.end == End::kReset) {
      EXPECT_TRUE(r.data.empty());
    } else {
      EXPECT_EQ(r.status().code, h2::StatusCode::kDeadlineExceeded);
    }
    served_->client->Pump();  // the worker's late reply goes nowhere
    EXPECT_TRUE(served_->client->response(id).data.empty());
  }
}

TEST_F(ProviderMethodsTest, BlockingCallsBeyondTheBoundAreRefusedAndTheBoundGivesBack) {
  Latch entered, release;
  script_->create = [&](statuscake::ResourceView& d) {
    entered.Raise();
    EXPECT_TRUE(release.Wait());
    d.setIdentifier("1");
    return base::Status::Ok();
  };
  Serve(1);
  const int32_t first = served_->Call(kApply, CreateRequest("first"));
  served_->client->Pump();
  ASSERT_TRUE(entered.Wait());
  const int32_t second = served_->Call(kApply, CreateRequest("second"));
  served_->client->Pump();
  const auto& refused = served_->client->response(second);
  ASSERT_TRUE(refused.closed);
  EXPECT_TRUE(refused.trailers_only());
  EXPECT_EQ(refused.status().code, h2::StatusCode::kResourceExhausted);
  EXPECT_EQ(refused.status().message, kTooManyBlockingCalls);
  // Calls that do not block are still answered at once.
  const int32_t schema = served_->Call("/gnplugin5.Provider/GetSchema", "");
  served_->client->Pump();
  EXPECT_TRUE(served_->client->response(schema).status().ok());

  release.Raise();
  const auto done = ReplyOf<gnplugin5::ApplyResourceChange::Response>(served_->Await(first));
  EXPECT_EQ(done.diagnostics_size(), 0);
  // The thread has gone once its work is done; then the next call is taken.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (threads_->running() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(threads_->running(), 0u);
  const auto third = ReplyOf<gnplugin5::ApplyResourceChange::Response>(
      served_->Await(served_->Call(kApply, CreateRequest("third"))));
  EXPECT_EQ(third.diagnostics_size(), 0);
  EXPECT_EQ(script_->calls, (std::vector<std::string>{"create", "create"}));
}

TEST_F(ProviderMethodsTest, AThreadTheSystemRefusesIsARefusalOfTheCallAlone) {
  Serve();
  base::RefuseNextThreadStarts(1);
  const auto& refused = served_->Await(served_->Call(kApply, CreateRequest("refused")));
  base::RefuseNextThreadStarts(0);
  EXPECT_TRUE(refused.trailers_only());
  EXPECT_EQ(refused.status().code, h2::StatusCode::kResourceExhausted);
  EXPECT_EQ(refused.status().message, kTooManyBlockingCalls);
  EXPECT_TRUE(script_->calls.empty());
  const auto next = ReplyOf<gnplugin5::ApplyResourceChange::Response>(
      served_->Await(served_->Call(kApply, CreateRequest("next"))));
  EXPECT_EQ(next.diagnostics_size(), 0);
  EXPECT_EQ(script_->calls, std::vector<std::string>{"create"});
}

TEST_F(ProviderMethodsTest, UnreadableRequestsEndWithInternalAndReachNoOperation) {
  Serve();
  // A field 1 of wire type 2 whose length runs past the message.
  const std::string garbage("\x0a\x7f\x01", 3);
  // As hosts have always been answered: INTERNAL with protobuf's text for
  // the apply and the read, UNIMPLEMENTED without text elsewhere.
  const std::string protobuf_text = gnplugin5::Stop::Request().InitializationErrorString();
  struct Case {
    const char* method;
    h2::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"GetSchema", h2::StatusCode::kUnimplemented, ""},
      {"PlanResourceChange", h2::StatusCode::kUnimplemented, ""},
      {"ImportResourceState", h2::StatusCode::kUnimplemented, ""},
      {"ApplyResourceChange", h2::StatusCode::kInternal, protobuf_text},
      {"ReadResource", h2::StatusCode::kInternal, protobuf_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const auto& r = served_->Await(served_->Call(std::string("/gnplugin5.Provider/") + c.method, garbage));
    EXPECT_TRUE(r.trailers_only());
    EXPECT_EQ(r.status().code, c.code);
    EXPECT_EQ(r.status().message, c.message);
  }
  EXPECT_FALSE(protobuf_text.empty());
  EXPECT_TRUE(script_->calls.empty());
  EXPECT_EQ(threads_->running(), 0u);
}

}  // namespace
}  // namespace plugin::h2services
