// Copying a few bytes without a call: texts of values and MessagePack
// headers are mostly under 32 bytes, where a call to memcpy costs more than
// the copy; private to the codec.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstring>

namespace plugin {

// Copies `n` bytes from `src` to `dst` (not overlapping). Up to 32 bytes
// are moved as two fixed-size pieces that may overlap in the middle; longer
// runs go to memcpy.
inline void CopySmall(char* dst, const char* src, size_t n) {
  if (n >= 16 && n <= 32) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

}  // namespace plugin
