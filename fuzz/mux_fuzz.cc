// The protocol-4 frame reader: arbitrary bytes from the client side of a
// multiplexed connection, read by a server session whose accepted streams
// are served by the call server (an echo method). The session must end by
// itself once the client side closes, and every thread must finish.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "fuzz_support.h"
#include "memory_conn.h"
#include "plugin/mux/session.h"
#include "plugin/rpc/rpc_server.h"

namespace {

const mux::RpcServer& Server() {
  static const mux::RpcServer* server = [] {
    auto* s = new mux::RpcServer(mux::RpcServer::Options{4096, 4});
    s->Register("Echo.Echo", [](const nlohmann::json& param) -> base::Result<nlohmann::json> {
      return param;
    });
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = fuzz::SilenceLogs();
  (void)quiet;
  auto [client, server_end] = mux::MemoryConnPair(size + (1 << 20));
  mux::SessionOptions options;
  options.accept_backlog = 8;
  options.close_flush_timeout = std::chrono::milliseconds(20);
  std::unique_ptr<mux::Session> session =
      mux::Session::Start(std::move(server_end), mux::Role::kServer, options);

  std::thread acceptor([&session] {
    std::vector<std::thread> serving;
    for (;;) {
      auto stream = session->Accept();
      if (!stream.ok()) break;
      serving.emplace_back([s = *stream] { Server().Serve(s); });
    }
    for (std::thread& t : serving) t.join();
  });

  (void)client->Write(std::string_view(reinterpret_cast<const char*>(data), size));
  client->Close();
  session->Wait();
  acceptor.join();
  session->Close();
  return 0;
}
