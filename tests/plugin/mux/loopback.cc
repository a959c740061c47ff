#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

#include <cerrno>
#include <cstring>
#include <string>

namespace muxtest {
namespace {

base::Error Errno(const char* what) { return base::Error(std::string(what) + ": " + std::strerror(errno)); }

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

TcpConn::TcpConn(int fd) : fd_(fd) { NoDelay(fd_); }

TcpConn::~TcpConn() { ::close(fd_); }

base::Result<size_t> TcpConn::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Errno("recv");
  }
}

base::Status TcpConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errno("send");
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return base::Status::Ok();
}

base::Status TcpConn::WriteParts(std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  for (std::string_view p : parts) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errno("sendmsg");
    }
    // Skips what was written, which may end inside a part.
    for (size_t left = static_cast<size_t>(w); left > 0;) {
      if (left >= iov[first].iov_len) {
        left -= iov[first++].iov_len;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  return base::Status::Ok();
}

// Shutting down (rather than closing) wakes blocked calls without letting
// the descriptor number be reused under them; the destructor closes it.
void TcpConn::Close() { ::shutdown(fd_, SHUT_RDWR); }

base::Result<std::unique_ptr<TcpListener>> TcpListener::Open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    base::Error e = Errno("listen");
    ::close(fd);
    return e;
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, ntohs(addr.sin_port)));
}

TcpListener::~TcpListener() { ::close(fd_); }

base::Result<std::unique_ptr<TcpConn>> TcpListener::Accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<TcpConn>(fd);
    if (errno != EINTR) return Errno("accept");
  }
}

void TcpListener::Close() { ::shutdown(fd_, SHUT_RDWR); }

base::Result<std::unique_ptr<TcpConn>> Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    base::Error e = Errno("connect");
    ::close(fd);
    return e;
  }
  return std::make_unique<TcpConn>(fd);
}

}  // namespace muxtest
