// The error kinds of the stream multiplexer, for callers that must tell a
// clean end from a failure or a timeout (see base::Error::As).
//
// Thread safety: values.
#pragma once

#include <string>

namespace mux {

// The peer ended the connection cleanly at a frame boundary (Session::Accept),
// or the stream will deliver no more data.
struct EndOfData {
  std::string Text() const { return "EOF"; }
};

// A deadline passed before the operation could complete.
struct Timeout {
  std::string Text() const { return "i/o timeout"; }
};

// The session is closed or broken; `reason` says why.
struct SessionClosed {
  std::string reason;
  std::string Text() const { return "session closed: " + reason; }
};

// The peer, or this side, reset the stream.
struct StreamReset {
  std::string Text() const { return "stream reset"; }
};

// The stream was closed for writing (CloseWrite or Close) on this side.
struct StreamClosed {
  std::string Text() const { return "stream closed"; }
};

}  // namespace mux
