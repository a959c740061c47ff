// Type JSON. A type that decodes must encode to compact JSON that decodes to
// the same type and encodes to the same text again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "plugin/codec/type_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = fuzz::SilenceLogs();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<plugin::HostType> type = plugin::DecodeTypeJSON(text);
  if (!type.ok()) return 0;
  const std::string json = plugin::EncodeTypeJSON(*type);
  base::Result<plugin::HostType> again = plugin::DecodeTypeJSON(json);
  fuzz::Check(again.ok(), "encoded type JSON decodes");
  fuzz::Check(*again == *type, "decode(encode(t)) == t");
  fuzz::Check(plugin::EncodeTypeJSON(*again) == json, "type JSON is stable");
  (void)type->FriendlyName();
  (void)type->Hash();
  return 0;
}
