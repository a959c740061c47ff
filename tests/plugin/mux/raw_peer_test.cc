// The raw peer's deadline: a frame that never comes, or bytes the other end
// never takes, fail the test instead of hanging it.
#include "raw_peer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "memory_conn.h"

namespace {

using muxtest::RawPeer;

// The failures that `body` reports, kept from the running test.
template <typename Body>
std::vector<std::string> FailuresOf(Body body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    body();
  }
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i) out.emplace_back(results.GetTestPartResult(i).message());
  return out;
}

TEST(RawPeer, ABlockedReadOrWriteFailsAtTheDeadline) {
  const std::chrono::milliseconds deadline(100);
  struct Case {
    const char* name;
    size_t capacity;
    void (*op)(RawPeer&);
    const char* what;
  };
  const Case cases[] = {
      {"a frame that never comes", 1 << 10, [](RawPeer& p) { p.Expect(); }, "reading a frame"},
      {"the end that never comes", 1 << 10, [](RawPeer& p) { static_cast<void>(p.AtEnd()); },
       "reading a frame"},
      {"bytes nobody reads", 16, [](RawPeer& p) { p.SendBytes(std::string(1000, 'x')); },
       "sending 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing serves the other end: it stays open, sends nothing, reads nothing.
    auto [ours, theirs] = mux::MemoryConnPair(c.capacity);
    RawPeer peer(std::move(ours), deadline);
    const std::vector<std::string> failures = FailuresOf([&] { c.op(peer); });
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures[0].find(std::string("raw peer: ") + c.what +
                               " did not end within 100 ms; the connection was closed"),
              std::string::npos)
        << failures[0];
  }
}

}  // namespace
