// The byte-stream connection the multiplexer runs over: a reliable, ordered,
// two-way stream such as a TCP connection or a TLS layer on top of one. The
// multiplexer never sees sockets; whoever accepts a connection wraps it in a
// `Conn`.
//
// Thread safety: the multiplexer calls Read (or ReadParts) from one thread and
// Write (or WriteParts) from one thread at a time, possibly at the same time as Read; Close may be called
// from any thread at any moment, also while Read or Write is blocked.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mux {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at most `n` bytes into `buf`, blocking until at least one byte is
  // there. Returns the number of bytes read, 0 at the end of data (the peer
  // closed its side), or an error.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;

  // Reads as Read does, into `parts` one after the other: at least one byte,
  // at most their total. Connections that can scatter a read in one system
  // call override it; this one fills only the first part.
  // REQUIRES: parts is not empty, and its first part not either.
  virtual base::Result<size_t> ReadParts(std::span<const std::span<char>> parts) {
    return Read(parts[0].data(), parts[0].size());
  }

  // Writes all of `bytes`, blocking as long as the peer does not take them.
  virtual base::Status Write(std::string_view bytes) = 0;

  // Writes `parts` one after the other, as one Write of their concatenation.
  // Connections that can gather pieces in one system call override it; this
  // one copies them together.
  virtual base::Status WriteParts(std::span<const std::string_view> parts) {
    std::string joined;
    for (std::string_view p : parts) joined.append(p);
    return Write(joined);
  }

  // Shuts the connection in both directions. A Read or Write that is blocked
  // returns promptly (with an error or the end of data), and so do all later
  // ones. Idempotent.
  virtual void Close() = 0;
};

}  // namespace mux
