// Loopback TCP for the multiplexer's tests, benchmarks and the interop echo
// server: a `mux::Conn` over a connected socket, a listener on 127.0.0.1
// with a port chosen by the system, and a connect to such a port.
//
// Thread safety: TcpConn as mux::Conn; TcpListener: Accept from one thread,
// Close from any.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "plugin/mux/conn.h"

namespace muxtest {

class TcpConn final : public mux::Conn {
 public:
  // Takes ownership of the connected socket `fd`.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Write(std::string_view bytes) override;
  base::Status WriteParts(std::span<const std::string_view> parts) override;
  void Close() override;

 private:
  const int fd_;
};

class TcpListener {
 public:
  // Listens on 127.0.0.1, port 0.
  static base::Result<std::unique_ptr<TcpListener>> Open();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t port() const { return port_; }
  base::Result<std::unique_ptr<TcpConn>> Accept();
  // Makes a blocked Accept return an error.
  void Close();

 private:
  TcpListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  const int fd_;
  const uint16_t port_;
};

base::Result<std::unique_ptr<TcpConn>> Connect(uint16_t port);

}  // namespace muxtest
