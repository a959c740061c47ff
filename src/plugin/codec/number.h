// Numbers as exchanged with the host: exact, of arbitrary magnitude.
//
// A `Number` holds one of: a signed 64-bit integer, an unsigned 64-bit integer
// (only for values of 2^63 and above), an IEEE 754 double (never NaN; whole
// doubles within the signed 64-bit range are held as integers), or a binary
// floating-point value with a 512-bit mantissa read from decimal text (rounded
// to nearest, ties to even). The first three never allocate; the fourth shares
// an immutable MPFR value. Numbers compare by their mathematical value, whatever
// their representation.
//
// Thread safety: immutable values; copies may be used from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace plugin {

class Number {
 public:
  // Zero.
  Number() noexcept : kind_(Kind::kInt), i_(0) {}

  static Number FromInt64(int64_t v) noexcept;
  static Number FromUint64(uint64_t v) noexcept;
  // REQUIRES: !std::isnan(v).
  static Number FromDouble(double v) noexcept;

  // Reads decimal text: an optional sign, digits with an optional fraction,
  // an optional exponent ("e" or "E", optional sign, digits), or "Inf"/"inf"
  // with an optional sign. The value is held with a 512-bit mantissa, rounded
  // to nearest, ties to even. Fails (with "number is required") on any other
  // text and on magnitudes beyond about 10^±300000, whose plain decimal text
  // would be unreasonably long.
  static base::Result<Number> Parse(std::string_view text);

  bool IsInfinite() const;
  // True for finite numbers without a fractional part.
  bool IsWhole() const;
  bool IsZero() const;
  // The value as a signed 64-bit integer, when it is a whole number in range.
  std::optional<int64_t> ToInt64() const;
  // The value as a double, when the double holds it exactly (±Inf included).
  std::optional<double> ToExactDouble() const;
  // The nearest double (ties to even); ±Inf beyond the double range.
  double ToDouble() const;

  // The value in plain decimal notation (no exponent) with as few digits as
  // identify it at its own precision: integers exactly; doubles with the
  // fewest digits that read back as the same double; 512-bit values with the
  // fewest digits that read back as the same 512-bit value. Infinities are
  // "+Inf" and "-Inf". Parse(Text()) gives back an equal number.
  std::string Text() const;

  // Three-way comparison by value; -Inf < every finite number < +Inf.
  int Compare(const Number& other) const;
  friend bool operator==(const Number& a, const Number& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Number& a, const Number& b) {
    return a.Compare(b) <=> 0;
  }

  struct BigRep;  // defined in number.cc

 private:
  enum class Kind : uint8_t { kInt, kUint, kDouble, kBig };
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
  };
  std::shared_ptr<const BigRep> big_;  // kBig only
};

// The shortest plain decimal text (no exponent) that reads back as `d`;
// "+Inf" and "-Inf" for the infinities. REQUIRES: `d` is not NaN.
std::string PlainDoubleText(double d);

}  // namespace plugin
