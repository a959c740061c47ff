// AbortTransfers: the stop path's way to end every request in flight. It is
// for good, so it has this test executable to itself.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "apiclient/client.h"
#include "loopback_listener.h"

namespace apiclient {
namespace {

// Reads from `fd` until the peer closes it (true) or `ms` pass (false).
bool closedByPeer(int fd, int ms) {
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

TEST(ApiAbortTransfersTest, EndsRequestsInFlightAndRefusesLaterOnes) {
  testing::LoopbackListener service;
  ASSERT_NE(service.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + "/API/Tests";
  auto sender = NewDefaultHTTPClient();  // no short limits: only the abort ends the wait
  base::Result<HttpResponse> inFlight = base::Error("not sent");
  std::thread caller([&] { inFlight = sender->Do(HttpRequest{"GET", url, {}, std::nullopt}); });
  const int conn = service.accept();
  ASSERT_GE(conn, 0) << "the request never connected";
  // The request has arrived (and is never answered).
  char buf[1024];
  ASSERT_GT(read(conn, buf, sizeof buf), 0);

  AbortTransfers();
  caller.join();
  ASSERT_FALSE(inFlight.ok());
  EXPECT_EQ(inFlight.error().message(), "GET " + url + ": abandoned: the plug-in is stopping");
  // The connection was closed, not left to the end of the process.
  EXPECT_TRUE(closedByPeer(conn, 5000));
  close(conn);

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
