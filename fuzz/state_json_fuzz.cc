// Stored states in JSON. The first byte picks the object type (only object
// types are stored states; other picks fall back to statuscake_test), the
// rest is the JSON text. A state that decodes and holds no unknown value must
// write back as JSON that decodes again to the same value (numbers are kept
// exactly both ways) and writes the same JSON.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "plugin/codec/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = fuzz::SilenceLogs();
  (void)quiet;
  fuzz::Typed in = fuzz::SplitType(data, size);
  if (in.type->kind() != plugin::TypeKind::kObject) in.type = &fuzz::WantedTypes()[0];
  base::Result<plugin::HostValue> value = plugin::DecodeJSONStateText(in.rest, *in.type);
  if (!value.ok()) return 0;
  fuzz::Check(value->type() == *in.type, "a decoded state has the wanted type");
  base::Result<nlohmann::json> json = plugin::ValueToJSON(*value, *in.type);
  if (!json.ok()) return 0;  // unknown values have no JSON form
  base::Result<plugin::HostValue> again = plugin::DecodeJSONState(*json, *in.type);
  fuzz::Check(again.ok(), "a written state decodes");
  fuzz::Check(*again == *value, "a written state decodes to the same value");
  base::Result<nlohmann::json> json2 = plugin::ValueToJSON(*again, *in.type);
  fuzz::Check(json2.ok() && *json2 == *json, "the JSON form is stable");
  return 0;
}
