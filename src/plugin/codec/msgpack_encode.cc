// MessagePack encoding of values.
//
// Design note: the bytes are written by msgpack-cxx's packer, which already
// chooses the shortest form of integers, strings, bins, arrays and maps. The
// one exception is float 64: the packer's pack_double writes any whole double
// in the 64-bit integer ranges as an integer (2^63 would come out as uint 64),
// while the protocol wants such a number as float 64, so Float64() writes the
// nine bytes itself.

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include <msgpack.hpp>

#include "plugin/codec/convert.h"
#include "plugin/codec/msgpack.h"
#include "plugin/codec/path_stack.h"
#include "plugin/codec/small_copy.h"
#include "plugin/codec/type_json.h"

namespace plugin {
namespace {

// The packer's output stream: `out` grows geometrically and holds `used`
// bytes of output; Finish() trims it.
struct Sink {
  std::string* out;
  size_t used = 0;

  [[gnu::always_inline]] void write(const char* data, size_t n) {
    CopySmall(Room(n), data, n);
    used += n;
  }
  // Where the next `n` bytes go (the caller writes them and adds to `used`).
  [[gnu::always_inline]] char* Room(size_t n) {
    if (out->size() - used < n) out->resize(std::max(out->size() * 2, used + n));
    return out->data() + used;
  }
  void Finish() { out->resize(used); }
};

class Encoder {
 public:
  explicit Encoder(std::string* out) : sink_{out}, pk_(sink_) {}
  void Finish() { sink_.Finish(); }

  base::Status Encode(const HostValue& v, const HostType& wanted, int depth) {
    if (depth > kMaxNesting) return Fail(std::string(kTooDeep));
    if (wanted.IsDynamic() && !v.type().IsDynamic()) {
      std::string type_json = EncodeTypeJSON(v.type());
      pk_.pack_array(2);
      RETURN_IF_ERROR(Bin(type_json));
      return Encode(v, v.type(), depth + 1);
    }
    if (v.IsUnknown()) {
      pk_.pack_ext(1, 0);
      pk_.pack_ext_body("\0", 1);
      return base::Status();
    }
    if (v.IsNull()) {
      pk_.pack_nil();
      return base::Status();
    }
    switch (wanted.kind()) {
      case TypeKind::kBool:
        if (v.AsBool()) {
          pk_.pack_true();
        } else {
          pk_.pack_false();
        }
        return base::Status();
      case TypeKind::kNumber: {
        const Number& n = v.AsNumber();
        if (n.IsInfinite()) {
          Float64(n.ToDouble());
        } else if (auto i = n.ToInt64()) {
          pk_.pack_int64(*i);
        } else if (auto d = n.ToExactDouble()) {
          Float64(*d);
        } else {
          return Str(n.Text());
        }
        return base::Status();
      }
      case TypeKind::kString:
        return Str(v.AsString());
      case TypeKind::kList:
      case TypeKind::kSet: {
        const auto& elems = v.Elements();
        RETURN_IF_ERROR(Array(elems.size()));
        // Known strings are written in place (the element type is checked
        // once, here); any other element, and a text too long to write,
        // takes the general way below, which reports it at its index.
        const bool strings = wanted.element().kind() == TypeKind::kString && depth + 1 <= kMaxNesting;
        for (size_t i = 0; i < elems.size(); ++i) {
          if (strings && elems[i].IsKnown()) {
            const std::string_view s = elems[i].AsString();
            if (s.size() <= kMaxLength) {
              StrBytes(s);
              continue;
            }
          }
          path_.PushIndex(static_cast<int64_t>(i));
          RETURN_IF_ERROR(Encode(elems[i], wanted.element(), depth + 1));
          path_.Pop();
        }
        return base::Status();
      }
      case TypeKind::kTuple: {
        const auto& elems = v.Elements();
        const auto& types = wanted.elements();
        RETURN_IF_ERROR(Array(elems.size()));
        for (size_t i = 0; i < elems.size(); ++i) {
          path_.PushIndex(static_cast<int64_t>(i));
          RETURN_IF_ERROR(Encode(elems[i], types[i], depth + 1));
          path_.Pop();
        }
        return base::Status();
      }
      case TypeKind::kMap: {
        const auto& entries = v.MapEntries();
        RETURN_IF_ERROR(Map(entries.size()));
        for (const auto& [key, e] : entries) {
          RETURN_IF_ERROR(Str(key));
          path_.PushKey(key);
          RETURN_IF_ERROR(Encode(e, wanted.element(), depth + 1));
          path_.Pop();
        }
        return base::Status();
      }
      case TypeKind::kObject: {
        const auto& attrs = wanted.attributes();
        const auto& values = v.Elements();
        RETURN_IF_ERROR(Map(attrs.size()));
        for (size_t i = 0; i < attrs.size(); ++i) {
          RETURN_IF_ERROR(Str(attrs[i].name));
          path_.PushAttribute(attrs[i].name);
          RETURN_IF_ERROR(Encode(values[i], attrs[i].type, depth + 1));
          path_.Pop();
        }
        return base::Status();
      }
      case TypeKind::kDynamic:
        break;
    }
    return Fail("cannot msgpack-serialize " + wanted.FriendlyName());
  }

 private:
  static constexpr size_t kMaxLength = std::numeric_limits<uint32_t>::max();

  base::Error Fail(std::string message) { return path_.Error(std::move(message)); }

  void Float64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char buf[9];
    buf[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    sink_.write(buf, sizeof buf);
  }

  base::Status Str(std::string_view s) {
    if (s.size() > kMaxLength) return Fail("string too long for MessagePack");
    StrBytes(s);
    return base::Status();
  }
  // A string item in its shortest form (fixstr, str 8, str 16, str 32, as
  // the packer writes them), header and text in one reservation.
  // REQUIRES: s.size() <= kMaxLength.
  [[gnu::always_inline]] void StrBytes(std::string_view s) {
    const size_t n = s.size();
    char* d = sink_.Room(n + 5);
    size_t header;
    if (n < 32) {
      d[0] = static_cast<char>(0xa0 | n);
      header = 1;
    } else if (n < 256) {
      d[0] = static_cast<char>(0xd9);
      d[1] = static_cast<char>(n);
      header = 2;
    } else if (n < 65536) {
      d[0] = static_cast<char>(0xda);
      d[1] = static_cast<char>(n >> 8);
      d[2] = static_cast<char>(n);
      header = 3;
    } else {
      d[0] = static_cast<char>(0xdb);
      for (int i = 0; i < 4; ++i) d[1 + i] = static_cast<char>(n >> (24 - 8 * i));
      header = 5;
    }
    CopySmall(d + header, s.data(), n);
    sink_.used += header + n;
  }
  base::Status Bin(std::string_view s) {
    if (s.size() > kMaxLength) return Fail("failed to serialize type: description too long");
    pk_.pack_bin(static_cast<uint32_t>(s.size()));
    pk_.pack_bin_body(s.data(), static_cast<uint32_t>(s.size()));
    return base::Status();
  }
  base::Status Array(size_t n) {
    if (n > kMaxLength) return Fail("too many elements for MessagePack");
    pk_.pack_array(static_cast<uint32_t>(n));
    return base::Status();
  }
  base::Status Map(size_t n) {
    if (n > kMaxLength) return Fail("too many entries for MessagePack");
    pk_.pack_map(static_cast<uint32_t>(n));
    return base::Status();
  }

  Sink sink_;
  msgpack::packer<Sink> pk_;
  PathStack path_;
};

}  // namespace

base::Result<std::string> EncodeMsgpack(const HostValue& value, const HostType& wanted) {
  const HostValue* v = &value;
  HostValue converted;
  if (!value.type().ConformsTo(wanted)) {
    ASSIGN_OR_RETURN(converted, ConvertTo(value, wanted));
    v = &converted;
  }
  std::string out(512, '\0');
  Encoder enc(&out);
  try {
    RETURN_IF_ERROR(enc.Encode(*v, wanted, 0));
    enc.Finish();
  } catch (const std::exception& e) {
    return base::Error(std::string("MessagePack encoding failed: ") + e.what());
  }
  return out;
}

}  // namespace plugin
