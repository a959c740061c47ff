// Plugin.Diff lines read without the JSON tree: whatever line the direct
// reader takes is a request that DecodeRequest reads, and gets the reply
// line of the general path (the Diff handler over the decoded argument);
// the Diff lines it leaves are answered by the general path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "plugin/netrpc/calls.h"
#include "plugin/netrpc/diff_line.h"
#include "plugin/rpc/jsonrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = fuzz::SilenceLogs();
  (void)quiet;
  static const std::shared_ptr<plugin::ProviderState> provider(&fuzz::RealProvider(),
                                                                [](plugin::ProviderState*) {});
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // A small bound as well, so that the depth checks are reached.
  for (size_t depth : {mux::kMaxDepth, size_t{5}}) {
    std::optional<mux::RpcServer::DirectCall> call = plugin::netrpc::ReadDiffLine(provider, line, depth);
    if (!call) {
      // The general path answers the rest (with its lenient reading of
      // valid JSON the direct reader leaves, such as 1e400 or "\ud800").
      base::Result<mux::Request> request = mux::DecodeRequest(line, depth);
      if (request.ok() && request->method == "Plugin.Diff") {
        base::Result<nlohmann::json> result = plugin::netrpc::calls::Diff(*provider, request->param);
        (void)mux::EncodeReply(result.ok() ? mux::Reply{request->id, std::move(result).value(), std::nullopt}
                                           : mux::Reply{request->id, nullptr, result.error().message()});
      }
      continue;
    }
    base::Result<mux::Request> request = mux::DecodeRequest(line, depth);
    fuzz::Check(request.ok(), "a line the direct reader takes is a request");
    fuzz::Check(request->method == "Plugin.Diff", "the direct reader takes Diff lines");
    fuzz::Check(request->id == call->id, "the direct call has the request's id");
    base::Result<nlohmann::json> result = plugin::netrpc::calls::Diff(*provider, request->param);
    fuzz::Check(result.ok(), "the general path reads what the direct reader takes");
    const std::string general = mux::EncodeReply({request->id, std::move(result).value(), std::nullopt});
    fuzz::Check(call->reply() == general, "the direct reply is the general path's");
  }
  return 0;
}
