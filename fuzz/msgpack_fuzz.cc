// MessagePack decoding by wanted type. The first byte picks the wanted type
// (fuzz_support.h), the rest is the MessagePack input. A value that decodes
// and conforms to the wanted type must encode, decode back to an equal value
// and encode again to the same bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "plugin/codec/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = fuzz::SilenceLogs();
  (void)quiet;
  const fuzz::Typed in = fuzz::SplitType(data, size);
  base::Result<plugin::HostValue> value = plugin::DecodeMsgpack(in.rest, *in.type);
  if (!value.ok()) return 0;
  base::Result<std::string> encoded = plugin::EncodeMsgpack(*value, *in.type);
  if (!value->type().ConformsTo(*in.type)) return 0;
  fuzz::Check(encoded.ok(), "a decoded value encodes");
  base::Result<plugin::HostValue> again = plugin::DecodeMsgpack(*encoded, *in.type);
  fuzz::Check(again.ok(), "an encoded value decodes");
  fuzz::Check(*again == *value, "decode(encode(v)) == v");
  base::Result<std::string> reencoded = plugin::EncodeMsgpack(*again, *in.type);
  fuzz::Check(reencoded.ok() && *reencoded == *encoded, "encoding is stable");
  return 0;
}
