// Test helper: reproducible byte patterns and whole-stream reads.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/mux/stream.h"

namespace muxtest {

inline std::string Pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

// Reads until the peer half-closes; stops early on an error.
inline std::string ReadAll(mux::Stream& s) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    base::Result<size_t> r = s.Read(buf, sizeof buf);
    if (!r.ok() || *r == 0) return out;
    out.append(buf, *r);
  }
}

}  // namespace muxtest
