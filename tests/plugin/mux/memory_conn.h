// An in-memory duplex connection: two `Conn` ends joined by bounded buffers,
// one per direction. It stands in for a TCP connection in tests and
// benchmarks; a writer blocks while the buffer toward its peer is full, as it
// would on a socket whose peer stops reading.
//
// Thread safety: as `Conn` (each end may be read and written at the same time,
// and closed from any thread).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "plugin/mux/conn.h"

namespace mux {

// Two connected ends. Bytes written to one are read from the other; each
// direction buffers at most `capacity` bytes. Closing an end makes the peer
// read the end of data after the buffered bytes, and the peer's writes fail.
// REQUIRES: capacity > 0.
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> MemoryConnPair(
    size_t capacity = 1 << 20);

}  // namespace mux
