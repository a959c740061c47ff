// Test helper: a host session (the connecting side) and a plug-in session
// (the accepting side) joined in memory, and the stream-number prefix as the
// host writes it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "memory_conn.h"
#include "plugin/mux/session.h"
#include "plugin/netrpc/stream_broker.h"

namespace plugin::netrpc::testing {

struct SessionPair {
  SessionPair() {
    auto [a, b] = mux::MemoryConnPair();
    host = mux::Session::Start(std::move(a), mux::Role::kClient);
    plugin = mux::Session::Start(std::move(b), mux::Role::kServer);
  }
  std::unique_ptr<mux::Session> host;
  std::unique_ptr<mux::Session> plugin;
};

// Opens a stream from the host and writes `id` as its number.
inline std::shared_ptr<mux::Stream> OpenNumbered(mux::Session& host, uint32_t id) {
  auto s = host.Open();
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE((*s)->Write(EncodeStreamNumber(id)).ok());
  return *s;
}

// Reads 4 bytes from `s` as a stream number.
inline base::Result<uint32_t> ReadNumber(mux::Stream& s) {
  char b[4];
  RETURN_IF_ERROR(s.ReadFull(b, sizeof b, mux::After(std::chrono::seconds(10))));
  return DecodeStreamNumber(b);
}

}  // namespace plugin::netrpc::testing
