// A TCP listener on 127.0.0.1 whose connections a test accepts (or leaves in
// the backlog) by hand, for what the stand-in cannot play: a server that
// never completes a TLS handshake, or one whose socket the test watches.
//
// Thread safety: one thread.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace apiclient::testing {

class LoopbackListener {
 public:
  LoopbackListener() {
    auto listener = platform::Listener::ListenLoopback(0);
    if (!listener.ok()) return;
    listener_ = std::move(listener).value();
    const std::string& address = listener_->address();
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // 0 when the listener could not be opened.
  int port() const { return port_; }

  // Whether a connection is waiting within `ms`.
  bool pending(int ms) const { return listener_ && listener_->WaitPending(ms); }

  // Accepts one connection (a blocking socket); an invalid socket if none
  // comes within `ms`.
  platform::Socket accept(int ms = 10000) const {
    if (!pending(ms)) return platform::Socket();
    auto conn = listener_->Accept();
    return conn.ok() ? std::move(conn).value() : platform::Socket();
  }

 private:
  std::unique_ptr<platform::Listener> listener_;
  int port_ = 0;
};

}  // namespace apiclient::testing
