// The main of every unit-test program.
//
// It runs the tests as GoogleTest's own main does, then, before the process
// ends, lets every thread of the process finish starting (for a bounded
// time). GoogleTest on Windows starts a watcher thread the first time a thread
// touches one of its thread-local values, which happens inside the first
// test; a test that ends within a millisecond can therefore end the process
// while that thread is still being set up, which Wine (where the Windows
// build's tests run) sometimes answers with a crash in its own exit code,
// after every test has passed.
//
// Broken pipes are ignored first, as the plug-in ignores them from the start
// of serving: the TLS layer writes to its sockets through OpenSSL, whose
// writes raise SIGPIPE when the peer has gone, and a test that drops a
// connection at the wrong moment would otherwise end the whole program.

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/platform.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  platform::IgnoreBrokenPipes();
  const int status = RUN_ALL_TESTS();
  constexpr int kLimitMs = 2000;
  if (!platform::WaitForStartingThreads(kLimitMs)) {
    std::fprintf(stderr, "test main: a thread was still starting after %d ms\n", kLimitMs);
  }
  return status;
}
