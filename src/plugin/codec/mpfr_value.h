// RAII around MPFR values with the 512-bit mantissa of host numbers; private
// to the codec.
//
// Thread safety: one owner; const values may be read from several threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#ifndef MPFR_USE_INTMAX_T
#define MPFR_USE_INTMAX_T 1
#endif
#include <mpfr.h>

#include "plugin/codec/number.h"

namespace plugin {

inline constexpr mpfr_prec_t kNumberPrecision = 512;

class MpfrValue {
 public:
  MpfrValue() { mpfr_init2(v_, kNumberPrecision); }
  ~MpfrValue() { mpfr_clear(v_); }
  MpfrValue(const MpfrValue&) = delete;
  MpfrValue& operator=(const MpfrValue&) = delete;

  mpfr_ptr get() { return v_; }
  mpfr_srcptr get() const { return v_; }

 private:
  mpfr_t v_;
};

struct Number::BigRep {
  MpfrValue value;
  // The shortest plain text of `value` when it is known from the text it was
  // read from; empty when it has to be worked out from `value`.
  std::string text;
};

}  // namespace plugin
