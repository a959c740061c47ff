// Loopback TCP for the multiplexer's tests, benchmarks and the interop echo
// server: a `mux::Conn` over a connected socket, a listener on 127.0.0.1
// with a port chosen by the system, and a connect to such a port.
//
// Thread safety: TcpConn as mux::Conn; TcpListener: Accept from one thread,
// Close from any.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/result.h"
#include "platform/platform.h"
#include "plugin/mux/conn.h"

namespace muxtest {

class TcpConn final : public mux::Conn {
 public:
  // Takes the connected socket.
  explicit TcpConn(platform::Socket socket);
  ~TcpConn() override = default;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Result<size_t> ReadParts(std::span<const std::span<char>> parts) override;
  base::Status Write(std::string_view bytes) override;
  base::Status WriteParts(std::span<const std::string_view> parts) override;
  void Close() override;

 private:
  platform::Socket socket_;
};

class TcpListener {
 public:
  // Listens on 127.0.0.1, port 0.
  static base::Result<std::unique_ptr<TcpListener>> Open();
  ~TcpListener() = default;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t port() const { return port_; }
  base::Result<std::unique_ptr<TcpConn>> Accept();
  // Makes a blocked Accept return an error.
  void Close();

 private:
  TcpListener(std::unique_ptr<platform::Listener> listener, uint16_t port)
      : listener_(std::move(listener)), port_(port) {}
  const std::unique_ptr<platform::Listener> listener_;
  const uint16_t port_;
};

base::Result<std::unique_ptr<TcpConn>> Connect(uint16_t port);

}  // namespace muxtest
