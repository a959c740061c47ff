/*
 * Builds the table of plug-in sets by protocol version and picks one entry from the version list a
 * host sends. NegotiateProtocol splits that text, reads the pieces with ParseInt32 and walks the
 * table from its highest version down, while IsGrpcCapable settles the protocol kind. Nothing is
 * kept between calls; unreadable pieces go into the caller's report string.
 */
#include "plugin/negotiation/negotiation.h"

#include <algorithm>
#include <vector>

#include "base/int_text.h"
#include "base/quote.h"

namespace plugin {

PluginSetsByVersion BuildPluginSets(std::function<statuscake::ProviderDefinition()> provider_factory,
                                    GrpcPlugin::AddMethods add_provider_methods) {
  PluginSetsByVersion sets;
  sets[4]["provider"] = LegacyPlugin{std::move(provider_factory)};
  sets[4]["provisioner"] = LegacyPlugin{};
  sets[5]["provider"] = GrpcPlugin{std::move(add_provider_methods)};
  return sets;
}

base::Result<int32_t> ParseInt32(std::string_view text) {
  const base::Int32Text n = base::ParseInt32Text(text, base::PlusSign::kAllowed);
  switch (n.error) {
    case base::IntTextError::kNone:
      return n.value;
    case base::IntTextError::kSyntax:
      return base::Error("parsing " + base::QuoteText(text) + ": invalid syntax");
    case base::IntTextError::kRange:
      break;
  }
  return base::Error("parsing " + base::QuoteText(text) + ": value out of range");
}

static bool IsGrpcCapable(const PluginSet& set) {
  // std::all_of is true for an empty range, so without the first test a set with no plug-ins would
  // count as gRPC.
  return !set.empty() &&
         std::all_of(set.begin(), set.end(), [](const auto& p) { return std::holds_alternative<GrpcPlugin>(p.second); });
}

NegotiatedProtocol NegotiateProtocol(std::string_view host_versions, const PluginSetsByVersion& sets,
                                     std::string& report) {
  std::vector<int32_t> host;
  // Without this test an empty text would go through the loop once, as a single empty piece.
  if (!host_versions.empty()) {
    for (;;) {
      size_t comma = host_versions.find(',');
      std::string_view piece = host_versions.substr(0, comma);
      auto parsed = ParseInt32(piece);
      if (parsed.ok()) {
        host.push_back(*parsed);
      } else {
        report += "server sent invalid plugin version " + base::QuoteText(piece);
      }
      if (comma == std::string_view::npos) break;
      host_versions.remove_prefix(comma + 1);
    }
  }
  // The plug-in's versions, highest first; the last one tried is the result
  // when the host names none of them.
  NegotiatedProtocol result;
  // NOLINTNEXTLINE(modernize-loop-convert): walks the versions downwards
  for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
    // Assigned before the test, so that running out of versions still leaves a result: with sets 4
    // and 5 and a host naming only 6, it holds 5, then 4, and stays at 4 with NetRPC.
    result = {it->first, IsGrpcCapable(it->second) ? ProtocolKind::Grpc : ProtocolKind::NetRPC, it->second};
    if (std::find(host.begin(), host.end(), it->first) != host.end()) break;
  }
  return result;
}

}  // namespace plugin
