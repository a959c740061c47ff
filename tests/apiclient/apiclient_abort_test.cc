// AbortTransfers: the stop path's way to end every request in flight (a
// request made for a call with its own cancellation ends with that call). It
// is for good, so it has this test executable to itself.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "apiclient/client.h"
#include "apiclient/curl_sender.h"
#include "base/cancel.h"
#include "loopback_listener.h"
#include "platform/platform.h"

namespace apiclient {
namespace {

// Reads from `conn` until the peer closes it (true) or `ms` pass (false).
bool closedByPeer(platform::Socket& conn, int ms) {
  char buf[4096];
  while (true) {
    if (!conn.WaitReady(false, ms)) return false;
    if (conn.ReadSome(buf, sizeof buf) <= 0) return true;
  }
}

TEST(ApiAbortTransfersTest, EndsRequestsInFlightAndRefusesLaterOnes) {
  testing::LoopbackListener service;
  ASSERT_NE(service.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + "/API/Tests";
  auto sender = NewDefaultHTTPClient();  // no short limits: only the abort ends the wait
  // One request made outside any call, one for a call with a cancellation
  // of its own (which a stopping server cancels).
  struct Cancellation final : base::CallCancellation {
    std::atomic<bool> cancelled{false};
    std::string_view Reason() const override { return cancelled.load() ? "the host cancelled the call" : ""; }
  };
  Cancellation cancellation;
  base::Result<HttpResponse> plain = base::Error("not sent");
  base::Result<HttpResponse> ofCall = base::Error("not sent");
  std::thread caller([&] { plain = sender->Do(HttpRequest{"GET", url, {}, std::nullopt}); });
  std::thread callHandler([&] {
    base::ScopedCallCancellation scope(cancellation);
    ofCall = sender->Do(HttpRequest{"GET", url, {}, std::nullopt});
  });
  platform::Socket conns[2];
  char buf[1024];
  for (platform::Socket& conn : conns) {
    conn = service.accept();
    ASSERT_TRUE(conn.valid()) << "a request never connected";
    // The request has arrived (and is never answered).
    ASSERT_GT(conn.ReadSome(buf, sizeof buf), 0);
  }

  AbortTransfers();
  caller.join();
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "GET " + url + ": abandoned: the plug-in is stopping");
  // The request of the call ends with the call's cancellation, not before.
  cancellation.cancelled = true;
  callHandler.join();
  ASSERT_FALSE(ofCall.ok());
  EXPECT_EQ(ofCall.error().message(), "GET " + url + ": the host cancelled the call; the request was abandoned");
  // The connections were closed, not left to the end of the process.
  for (platform::Socket& conn : conns) EXPECT_TRUE(closedByPeer(conn, 5000));

  // Later requests, from any sender, fail without connecting.
  for (auto s : {sender, NewDefaultHTTPClient()}) {
    auto later = s->Do(HttpRequest{"PUT", url, {}, std::string("a=1")});
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().message(), "PUT " + url + ": abandoned: the plug-in is stopping");
  }
  EXPECT_FALSE(service.pending(100));
  AbortTransfers();  // again: changes nothing
}

}  // namespace
}  // namespace apiclient
