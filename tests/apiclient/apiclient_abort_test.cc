// AbortTransfers: the stop path's way to end every request in flight. It is
// for good, so it has this test executable to itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "apiclient/client.h"

namespace apiclient {
namespace {

// A loopback listener whose connections the test accepts and reads by hand.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/API/Tests"; }

  // Whether a connection is waiting within `ms`.
  bool pending(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  // Accepts one connection (-1 if none comes within 10 s).
  int accept(int ms = 10000) const { return pending(ms) ? ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC) : -1; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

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
  Listener service;
  ASSERT_NE(service.port(), 0);
  auto sender = NewDefaultHTTPClient();  // no short limits: only the abort ends the wait
  base::Result<HttpResponse> inFlight = base::Error("not sent");
  std::thread caller([&] { inFlight = sender->Do(HttpRequest{"GET", service.url(), {}, std::nullopt}); });
  const int conn = service.accept();
  ASSERT_GE(conn, 0) << "the request never connected";
  // The request has arrived (and is never answered).
  char buf[1024];
  ASSERT_GT(read(conn, buf, sizeof buf), 0);

  AbortTransfers();
  caller.join();
  ASSERT_FALSE(inFlight.ok());
  EXPECT_EQ(inFlight.error().message(), "GET " + service.url() + ": abandoned: the plug-in is stopping");
  // The connection was closed, not left to the end of the process.
  EXPECT_TRUE(closedByPeer(conn, 5000));
  close(conn);

  // Later requests, from any sender, fail without connecting.
  for (auto s : {sender, NewDefaultHTTPClient()}) {
    auto later = s->Do(HttpRequest{"PUT", service.url(), {}, std::string("a=1")});
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().message(), "PUT " + service.url() + ": abandoned: the plug-in is stopping");
  }
  EXPECT_FALSE(service.pending(100));
  AbortTransfers();  // again: changes nothing
}

}  // namespace
}  // namespace apiclient
