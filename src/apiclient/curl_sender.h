// The production HTTP sender, on libcurl: its time limits, its factories and
// the process-wide abort of its transfers.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "apiclient/sender.h"

namespace apiclient {

// The time limits of the production sender. There is no overall time
// limit: a reply that keeps arriving at the least rate below is waited for
// (the host's own deadline, or a cancelled call, ends the wait; see
// base/cancel.h).
struct SenderLimits {
  // Name lookup, TCP connection, proxy tunnel and TLS handshake together.
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // No byte of the reply arrives for this long after the request was sent
  // (the connection is up) or after the last byte that did.
  std::chrono::milliseconds noProgress{std::chrono::seconds(120)};
  // Fewer reply bytes (status line, headers and body) than this arrive in a
  // noProgress window, counted from the request's sending in consecutive
  // windows: a trickle counts as no progress too (by default about a byte a
  // second), so that a reply cannot hold a request for ever by sending a
  // byte just before each noProgress limit.
  size_t minProgressBytes = 128;
};

// The production sender (libcurl, loaded when the first request is made),
// with the default limits. Connections are reused across requests: the
// sender never holds more connections than the most requests that were in
// flight at once. A request is sent at most once. A plain http address
// (only loopback is allowed, see above) never goes through a proxy; an https
// address follows the proxy environment variables (https_proxy, all_proxy,
// no_proxy, in either letter case).
std::shared_ptr<httpClient> NewDefaultHTTPClient();
std::shared_ptr<httpClient> NewHTTPClient(const SenderLimits& limits);

// Abandons every request in flight in any production sender of the process
// and makes every later one fail at once without sending anything: for the
// process's stop path. A request made for a call that has a cancellation of
// its own (base/cancel.h) is abandoned when that cancellation comes (a
// stopping server cancels its calls), so that the call never answers first.
// Returns without waiting for the transfers to end. Safe to call from any
// thread, more than once.
void AbortTransfers();

}  // namespace apiclient
