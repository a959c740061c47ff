// The protocol-4 call decoder: one line as a request and as a reply. What
// decodes must encode to a line that decodes to the same request or reply;
// what the fast reader of plain JSON accepts, the general parser reads as
// the same tree; a decoded request is the parser's tree of the line, or of
// its strict form where the parser refuses valid JSON.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_strict_form.h"
#include "fuzz_support.h"
#include "plugin/rpc/jsonrpc.h"
#include "plugin/rpc/plain_json.h"

namespace {

// The same kinds at every place (unsigned, signed and floating numbers told
// apart) and the same text.
bool SameTree(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !SameTree(ia.value(), ib.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameTree(a[i], b[i])) return false;
    }
    return true;
  }
  return a.dump() == b.dump();
}

void CheckPlainReader(std::string_view text) {
  std::optional<nlohmann::json> plain = mux::ParsePlainJSON(text, mux::kMaxDepth);
  if (!plain) return;
  nlohmann::json general = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  fuzz::Check(!general.is_discarded(), "what the plain reader accepts is JSON");
  fuzz::Check(SameTree(*plain, general), "the plain reader builds the general parser's tree");
}

// `j` with every number kept as text (mux::NumberText) as 0, the number
// the strict form puts in its place.
nlohmann::json ZeroNumberTexts(const nlohmann::json& j) {
  if (mux::NumberText(j)) return 0;
  if (!j.is_array() && !j.is_object()) return j;
  nlohmann::json out = j;
  for (auto& e : out) e = ZeroNumberTexts(e);
  return out;
}

// The argument of a request tree as DecodeRequest takes it.
nlohmann::json ParamOf(const nlohmann::json& tree) {
  auto params = tree.find("params");
  if (params == tree.end() || !params->is_array() || params->empty()) return nullptr;
  return (*params)[0];
}

// The lenient reading against nlohmann's parser: a text the parser takes
// has a strict form that is the text itself and decodes to the parser's
// tree; one it refuses as valid JSON (a lone surrogate escape, a number
// beyond the double range) decodes to the tree of its strict form, each
// replaced number kept as its text.
void CheckAgainstParser(std::string_view line, const base::Result<mux::Request>& request) {
  const base::StrictForm form = base::MakeStrictForm(line);
  fuzz::Check(form.text.size() == line.size(), "the strict form keeps every offset");
  const bool lenient = form.text != line;
  fuzz::Check(!lenient || !nlohmann::json::accept(line), "the strict form changes no text the parser takes");
  if (!request.ok()) return;
  nlohmann::json tree = nlohmann::json::parse(form.text, nullptr, /*allow_exceptions=*/false);
  fuzz::Check(!tree.is_discarded() && tree.is_object(), "a decoded request is JSON in its strict form");
  fuzz::Check(ZeroNumberTexts(request->param) == ParamOf(tree), "the argument is the parser's");
  fuzz::Check(ZeroNumberTexts(request->id) == tree["id"], "the id is the parser's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = fuzz::SilenceLogs();
  (void)quiet;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  CheckPlainReader(line);
  base::Result<mux::Request> request = mux::DecodeRequest(line);
  CheckAgainstParser(line, request);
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
