// The health, broker and controller services served through an h2
// connection, driven by the in-memory HTTP/2 test client.
#include "plugin/h2services/plugin_services.h"

#include <gtest/gtest.h>

#include <string>

#include "base/thread.h"
#include "health.pb.h"
#include "plugin.pb.h"
#include "plugin/h2services/served.h"

namespace plugin::h2services {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

std::string HealthRequest(const std::string& service) {
  HealthCheckRequest r;
  r.set_service(service);
  return r.SerializeAsString();
}

std::string Announcement(uint32_t id, const std::string& address) {
  ::plugin::ConnInfo info;
  info.set_service_id(id);
  info.set_network("tcp");
  info.set_address(address);
  return h2::FrameMessage(info.SerializeAsString());
}

TEST(HealthTest, CheckKnowsTheServerAndThePluginOnly) {
  testing::Served s;
  AddHealthMethods(*s.methods);
  s.Open();
  struct Case {
    std::string service;
    bool known;
  };
  for (const Case& c :
       {Case{"", true}, Case{"plugin", true}, Case{"Plugin", false}, Case{"gnplugin5.Provider", false}}) {
    SCOPED_TRACE(c.service);
    const auto& r = s.Await(s.Call("/grpc.health.v1.Health/Check", HealthRequest(c.service)));
    if (c.known) {
      ASSERT_TRUE(r.status().ok()) << r.status().message;
      ASSERT_EQ(r.messages().size(), 1u);
      HealthCheckResponse reply;
      ASSERT_TRUE(reply.ParseFromString(r.messages()[0]));
      EXPECT_EQ(reply.status(), HealthCheckResponse::SERVING);
    } else {
      EXPECT_TRUE(r.trailers_only());
      EXPECT_EQ(r.status().code, h2::StatusCode::kNotFound);
      EXPECT_EQ(r.status().message, "unknown service");
    }
  }
  // A request that is no HealthCheckRequest is refused as hosts have always
  // seen it refused.
  const auto& bad = s.Await(s.Call("/grpc.health.v1.Health/Check", std::string("\x0a\x7f\x01", 3)));
  EXPECT_TRUE(bad.trailers_only());
  EXPECT_EQ(bad.status().code, h2::StatusCode::kUnimplemented);
  EXPECT_EQ(bad.status().message, "");
}

TEST(HealthTest, WatchSendsTheOneStatusAndStaysOpenUntilTheClientGoes) {
  testing::Served s;
  AddHealthMethods(*s.methods);
  s.Open();
  const int32_t plugin = s.Call("/grpc.health.v1.Health/Watch", HealthRequest("plugin"));
  const int32_t other = s.Call("/grpc.health.v1.Health/Watch", HealthRequest("other"));
  s.client->Pump();
  struct Want {
    int32_t id;
    HealthCheckResponse::ServingStatus status;
  };
  for (const Want& w :
       {Want{plugin, HealthCheckResponse::SERVING}, Want{other, HealthCheckResponse::SERVICE_UNKNOWN}}) {
    const auto& r = s.client->response(w.id);
    EXPECT_FALSE(r.closed);  // the client has sent all it will; the server keeps the stream
    EXPECT_TRUE(r.trailers.empty());
    ASSERT_EQ(r.messages().size(), 1u);
    HealthCheckResponse reply;
    ASSERT_TRUE(reply.ParseFromString(r.messages()[0]));
    EXPECT_EQ(reply.status(), w.status);
  }
  EXPECT_EQ(s.server->counters().open_streams, 2u);
  s.client->Reset(plugin);
  s.client->Reset(other);
  s.client->Pump();
  EXPECT_EQ(s.server->counters().open_streams, 0u);
}

TEST(BrokerTest, AnnouncementsGoIntoTheTableWithItsBoundAndTheStreamEndsWithTheHosts) {
  ConnectionBroker broker;
  testing::Served s;
  AddBrokerMethods(*s.methods, broker);
  s.Open();
  const int32_t id = s.client->Start("/plugin.GRPCBroker/StartStream", Announcement(1, "127.0.0.1:1"), 16384, false);
  s.client->Pump();
  EXPECT_EQ(broker.pending(), 1u);
  // One past the table's bound: the first announcement, the one that
  // expires first, makes room.
  std::string more;
  for (uint32_t i = 2; i <= ConnectionBroker::kDefaultMaxPending + 1; ++i) more += Announcement(i, "a");
  s.client->Send(id, more, false);
  s.client->Pump();
  EXPECT_EQ(broker.pending(), ConnectionBroker::kDefaultMaxPending);
  EXPECT_FALSE(broker.Take(1).has_value());
  const auto last = broker.Take(ConnectionBroker::kDefaultMaxPending + 1);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->network, "tcp");
  EXPECT_EQ(last->address, "a");
  // The plug-in sends nothing on the stream; it ends when the host ends
  // its side.
  EXPECT_FALSE(s.client->response(id).closed);
  EXPECT_TRUE(s.client->response(id).data.empty());
  s.client->Send(id, "", true);
  const auto& r = s.Await(id);
  EXPECT_TRUE(r.status().ok()) << r.status().message;
  EXPECT_TRUE(r.data.empty());
}

TEST(BrokerTest, SomethingThatIsNoAnnouncementEndsTheStream) {
  ConnectionBroker broker;
  testing::Served s;
  AddBrokerMethods(*s.methods, broker);
  s.Open();
  const int32_t id = s.client->Start("/plugin.GRPCBroker/StartStream",
                                     Announcement(3, "x") + h2::FrameMessage(std::string("\x0a\x7f", 2)) +
                                         Announcement(4, "after"),
                                     16384, false);
  const auto& r = s.Await(id);
  EXPECT_TRUE(r.status().ok()) << r.status().message;
  EXPECT_EQ(broker.pending(), 1u);  // nothing read after the unreadable message
  EXPECT_FALSE(broker.Take(4).has_value());
}

TEST(BrokerTest, AnAnnouncementTheTableCannotKeepEndsTheStreamWithItsError) {
  ConnectionBroker broker;
  testing::Served s;
  AddBrokerMethods(*s.methods, broker);
  s.Open();
  base::RefuseNextThreadStarts(1);  // the table's expiry thread
  const int32_t id = s.client->Start("/plugin.GRPCBroker/StartStream", Announcement(5, "a") + Announcement(6, "b"),
                                     16384, false);
  const auto& r = s.Await(id);
  base::RefuseNextThreadStarts(0);
  EXPECT_EQ(r.status().code, h2::StatusCode::kUnavailable);
  EXPECT_EQ(r.status().message, "cannot start a thread: refused for a test");
  EXPECT_EQ(broker.pending(), 0u);  // and nothing after it was read
}

TEST(ControllerTest, ShutdownStopsInsideTheCallAndLeavesItUnanswered) {
  int stops = 0;
  testing::Served s;
  AddControllerMethods(*s.methods, [&] { ++stops; });
  s.Open();
  const int32_t id = s.Call("/plugin.GRPCController/Shutdown", ::plugin::Empty().SerializeAsString());
  s.client->Pump();
  EXPECT_EQ(stops, 1);
  const auto& r = s.client->response(id);
  EXPECT_FALSE(r.closed);
  EXPECT_TRUE(r.headers.empty());  // not even response headers
  // A request that is no Empty message is refused as hosts have always
  // seen it refused, and does not stop the plug-in.
  const auto& bad = s.Await(s.Call("/plugin.GRPCController/Shutdown", std::string("\x0a\x7f", 2)));
  EXPECT_EQ(bad.status().code, h2::StatusCode::kUnimplemented);
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace plugin::h2services
