// Every gnplugin5.Provider method handler from an arbitrary serialized
// Request message, against the real provider configured with a client over a
// scripted StatusCake sender. The first input byte picks the method
// (fuzz::ProviderMethod), the rest is the Request; a fixed hash of the input
// picks which stage of the service fails (fuzz_support.h). One target for all
// methods, rather than one each, so that a CI run gives each of its targets
// a minute without the twelve methods taking twelve.
//
// Every response must serialize and read back, its diagnostics must be
// readable (a severity, a non-empty summary, valid UTF-8), and an apply whose
// create the service accepted must return a state holding the new test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "fuzz_support.h"
#include "wire_text.h"
#include "gnplugin5.pb.h"
#include "plugin/codec/msgpack.h"
#include "plugin/provider/framework.h"

namespace {

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

template <typename Response>
void CheckDiagnostics(const Response& resp) {
  if constexpr (!requires { resp.diagnostics(); }) {
    fuzz::Check(ValidUTF8(resp.error()), "the stop error is UTF-8");
    return;
  } else {
    for (const gnplugin5::Diagnostic& d : resp.diagnostics()) {
    fuzz::Check(d.severity() == gnplugin5::Diagnostic::ERROR ||
                    d.severity() == gnplugin5::Diagnostic::WARNING,
                "a diagnostic has a severity");
    fuzz::Check(!d.summary().empty(), "a diagnostic has a summary");
    fuzz::Check(ValidUTF8(d.summary()) && ValidUTF8(d.detail()), "diagnostic text is UTF-8");
    for (const auto& step : d.attribute().steps()) {
      fuzz::Check(ValidUTF8(step.attribute_name()) && ValidUTF8(step.element_key_string()),
                  "path steps are UTF-8");
      }
    }
  }
}

// An apply that got a create accepted returns the new test's state.
[[maybe_unused]] void CheckNoLostCreate(const fuzz::ScriptedSender& sender,
                       const gnplugin5::ApplyResourceChange::Response& resp) {
  if (sender.accepted_creates() == 0) return;
  fuzz::Check(resp.has_new_state(), "an accepted create returns a state");
  const plugin::HostType* type = fuzz::RealProvider().ResourceType("statuscake_test");
  base::Result<plugin::HostValue> state = plugin::DecodeMsgpack(resp.new_state().msgpack(), *type);
  fuzz::Check(state.ok() && state->IsKnown(), "an accepted create's state decodes");
  const plugin::HostValue* id = state->Attribute("id");
  fuzz::Check(id != nullptr && id->IsKnown() && id->AsString() == "123",
              "an accepted create's state holds the new identifier");
}

template <typename Request, typename Response>
int Run(void (*method)(plugin::ProviderState&, const Request&, Response*), const uint8_t* data,
        size_t size) {
  Request req;
  if (!req.ParseFromArray(data, static_cast<int>(size))) return -1;
  plugin::ProviderState& state = fuzz::RealProvider();
  state.SetWholeNumbers();  // as after the host's first GetSchema
  auto sender = std::make_shared<fuzz::ScriptedSender>(static_cast<fuzz::Scenario>(
      fuzz::Hash(data, size) % static_cast<uint32_t>(fuzz::Scenario::kCount)));
  state.SetMeta(fuzz::MetaOver(sender));

  Response resp;
  method(state, req, &resp);
  // For triage: FUZZ_PRINT=1 shows each request and response (by field
  // number: the lite runtime has no text format).
  static const bool print = std::getenv("FUZZ_PRINT") != nullptr;
  if (print) {
    std::fprintf(stderr, "request (%s):\n%s\nresponse (%s):\n%s\n", req.GetTypeName().c_str(),
                 fuzz::WireText(req.SerializeAsString()).c_str(), resp.GetTypeName().c_str(),
                 fuzz::WireText(resp.SerializeAsString()).c_str());
  }

  std::string wire;
  fuzz::Check(resp.SerializeToString(&wire), "the response serializes");
  Response back;
  fuzz::Check(back.ParseFromString(wire), "the response reads back");
  CheckDiagnostics(resp);
  if constexpr (std::is_same_v<Response, gnplugin5::ApplyResourceChange::Response>) {
    CheckNoLostCreate(*sender, resp);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = fuzz::SilenceLogs();
  (void)quiet;
  if (size == 0) return -1;
  using M = fuzz::ProviderMethod;
  const auto method = static_cast<M>(data[0] % static_cast<uint8_t>(M::kCount));
  ++data;
  --size;
  switch (method) {
    case M::kGetSchema: return Run(&plugin::GetSchema, data, size);
    case M::kPrepareProviderConfig: return Run(&plugin::PrepareProviderConfig, data, size);
    case M::kValidateResourceTypeConfig: return Run(&plugin::ValidateResourceTypeConfig, data, size);
    case M::kValidateDataSourceConfig: return Run(&plugin::ValidateDataSourceConfig, data, size);
    case M::kConfigure: return Run(&plugin::Configure, data, size);
    case M::kReadDataSource: return Run(&plugin::ReadDataSource, data, size);
    case M::kStop: return Run(&plugin::Stop, data, size);
    case M::kUpgradeResourceState: return Run(&plugin::UpgradeResourceState, data, size);
    case M::kReadResource: return Run(&plugin::ReadResource, data, size);
    case M::kPlanResourceChange: return Run(&plugin::PlanResourceChange, data, size);
    case M::kApplyResourceChange: return Run(&plugin::ApplyResourceChange, data, size);
    case M::kImportResourceState: return Run(&plugin::ImportResourceState, data, size);
    case M::kCount: break;
  }
  return -1;
}
