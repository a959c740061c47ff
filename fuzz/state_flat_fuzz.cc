// Stored states in the flat form. The first byte picks the object type (as
// for JSON states); the rest holds the flat map as lines "key=value" (a line
// without "=" is a key with an empty value).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "plugin/codec/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = fuzz::SilenceLogs();
  (void)quiet;
  fuzz::Typed in = fuzz::SplitType(data, size);
  if (in.type->kind() != plugin::TypeKind::kObject) in.type = &fuzz::WantedTypes()[0];
  std::map<std::string, std::string> flat;
  std::string_view rest = in.rest;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t eq = line.find('=');
    flat[std::string(line.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1));
  }
  base::Result<plugin::HostValue> value = plugin::DecodeFlatState(flat, *in.type);
  if (value.ok()) fuzz::Check(value->type() == *in.type, "a decoded state has the wanted type");
  return 0;
}
