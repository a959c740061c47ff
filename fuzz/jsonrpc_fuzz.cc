// The protocol-4 call decoder: one line as a request and as a reply. What
// decodes must encode to a line that decodes to the same request or reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "plugin/rpc/jsonrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = fuzz::SilenceLogs();
  (void)quiet;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  base::Result<mux::Request> request = mux::DecodeRequest(line);
  if (request.ok()) {
    base::Result<mux::Request> again = mux::DecodeRequest(mux::EncodeRequest(*request));
    fuzz::Check(again.ok(), "an encoded request decodes");
    fuzz::Check(again->method == request->method && again->param == request->param &&
                    again->id == request->id,
                "decode(encode(request)) == request");
  } else {
    (void)request.error().message();
  }
  base::Result<mux::Reply> reply = mux::DecodeReply(line);
  if (reply.ok()) {
    base::Result<mux::Reply> again = mux::DecodeReply(mux::EncodeReply(*reply));
    fuzz::Check(again.ok(), "an encoded reply decodes");
    fuzz::Check(again->id == reply->id && again->result == reply->result &&
                    again->error == reply->error,
                "decode(encode(reply)) == reply");
  }
  return 0;
}
