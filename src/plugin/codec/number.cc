#include "plugin/codec/number.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "plugin/codec/mpfr_value.h"

namespace plugin {
namespace {

constexpr double kTwo63 = 9223372036854775808.0;   // 2^63
constexpr double kTwo64 = 18446744073709551616.0;  // 2^64
// Decimal exponents beyond this are refused: their plain text would run to
// hundreds of thousands of digits.
constexpr int64_t kMaxDecimalExponent = 300000;
constexpr std::string_view kNumberRequired = "number is required";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The syntax check of Parse. On success `*adjusted` is the decimal exponent
// of the leading significant digit (0 for zero), and `*plain_int` tells that
// the text is an optional sign and at most 18 digits.
bool CheckDecimalSyntax(std::string_view s, int64_t* adjusted, bool* plain_int) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  size_t int_digits = i - int_start;
  size_t frac_start = i, frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    frac_start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    frac_digits = i - frac_start;
  }
  if (int_digits + frac_digits == 0) return false;
  int64_t exp = 0;
  bool has_exp = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    has_exp = true;
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    size_t exp_start = i;
    while (i < s.size() && IsDigit(s[i])) {
      if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_start) return false;
    if (neg) exp = -exp;
  }
  if (i != s.size()) return false;
  *plain_int = !has_exp && frac_digits == 0 && int_digits <= 18;
  // Position of the first significant digit.
  size_t lead = int_start;
  while (lead < int_start + int_digits && s[lead] == '0') ++lead;
  if (lead < int_start + int_digits) {
    *adjusted = exp + static_cast<int64_t>(int_start + int_digits - lead);
    return true;
  }
  size_t f = frac_start;
  while (f < frac_start + frac_digits && s[f] == '0') ++f;
  *adjusted = f < frac_start + frac_digits ? exp - static_cast<int64_t>(f - frac_start) : 0;
  return true;
}

void SetMpfr(mpfr_ptr out, int64_t v) { mpfr_set_sj(out, v, MPFR_RNDN); }

// Plain notation from significant digits `digits` (no sign) and the decimal
// exponent `exp`, where the value is 0.digits * 10^exp.
std::string PlainText(bool negative, std::string_view digits, int64_t exp) {
  while (digits.size() > 1 && digits.back() == '0') digits.remove_suffix(1);
  std::string out;
  if (negative) out += '-';
  int64_t k = static_cast<int64_t>(digits.size());
  if (exp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp), '0');
    out += digits;
  } else if (exp >= k) {
    out += digits;
    out.append(static_cast<size_t>(exp - k), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp));
    out += '.';
    out += digits.substr(static_cast<size_t>(exp));
  }
  return out;
}

// Writes `n` significant digits of `v` into `digits` (no sign); returns the
// exponent such that v ~ 0.digits * 10^exp.
int64_t GetDigits(mpfr_srcptr v, size_t n, std::string* digits) {
  mpfr_exp_t exp = 0;
  char* s = mpfr_get_str(nullptr, &exp, 10, n, v, MPFR_RNDN);
  const char* p = s[0] == '-' ? s + 1 : s;
  digits->assign(p);
  mpfr_free_str(s);
  return exp;
}

bool DigitsIdentify(mpfr_srcptr v, const std::string& digits, int64_t exp, MpfrValue& scratch) {
  std::string text = "0." + digits + "e" + std::to_string(exp);
  mpfr_strtofr(scratch.get(), text.c_str(), nullptr, 10, MPFR_RNDN);
  return mpfr_cmpabs(scratch.get(), v) == 0;
}

// Decimal text of at most this many significant digits reads back from a
// 512-bit value to the same digits (10^153 < 2^511), so two such texts never
// round to one value: for them the text's own digits are the fewest that
// identify the value.
constexpr size_t kExactDecimalDigits = 153;

// The plain text of decimal text `s` (syntax already checked, not an
// infinity) from its own digits, when it has at most kExactDecimalDigits
// significant digits and is not zero; nullopt otherwise.
std::optional<std::string> TextFromOwnDigits(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string_view mantissa = s.substr(0, s.find_first_of("eE"));
  int64_t exp = 0;
  if (mantissa.size() < s.size()) {
    std::string_view e = s.substr(mantissa.size() + 1);
    bool neg = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
    for (char c : e) {
      if (exp > kMaxDecimalExponent + 1000) return std::nullopt;
      exp = exp * 10 + (c - '0');
    }
    if (neg) exp = -exp;
  }
  // The digits without the point; the value is 0.digits * 10^(exp + point).
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  std::string digits;
  digits.reserve(mantissa.size());
  int64_t before_point = 0;
  for (size_t i = 0; i < mantissa.size(); ++i) {
    if (i == point) continue;
    char c = mantissa[i];
    if (digits.empty() && c == '0') {
      if (i > point) --before_point;
      continue;
    }
    digits += c;
    if (i < point) ++before_point;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty() || digits.size() > kExactDecimalDigits) return std::nullopt;
  return PlainText(negative, digits, exp + before_point);
}

std::string BigText(mpfr_srcptr v) {
  if (mpfr_zero_p(v)) return "0";
  bool negative = mpfr_signbit(v) != 0;
  // The fewest digits that read back as the same 512-bit value: more digits
  // are always at least as close, so a binary search finds the least count.
  size_t lo = 1, hi = mpfr_get_str_ndigits(10, kNumberPrecision);
  std::string digits;
  MpfrValue scratch;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int64_t exp = GetDigits(v, mid, &digits);
    if (DigitsIdentify(v, digits, exp, scratch)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  int64_t exp = GetDigits(v, lo, &digits);
  return PlainText(negative, digits, exp);
}

}  // namespace

std::string PlainDoubleText(double d) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[1100];  // the longest plain double (the smallest subnormal) is under 1100 characters
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Number Number::FromInt64(int64_t v) noexcept {
  Number n;
  n.i_ = v;
  return n;
}

Number Number::FromUint64(uint64_t v) noexcept {
  Number n;
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    n.i_ = static_cast<int64_t>(v);
  } else {
    n.kind_ = Kind::kUint;
    n.u_ = v;
  }
  return n;
}

Number Number::FromDouble(double v) noexcept {
  assert(!std::isnan(v));
  Number n;
  if (std::isfinite(v) && v >= -kTwo63 && v < kTwo63 && std::trunc(v) == v) {
    n.i_ = static_cast<int64_t>(v);
  } else {
    n.kind_ = Kind::kDouble;
    n.d_ = v;
  }
  return n;
}

namespace {

// A decimal of at most 18 digits, 1 to 9 of them after the point, without
// an exponent, is set as its digits divided by a power of ten: MPFR rounds
// that quotient correctly as it does the conversion of the text, so the
// value is the same, in a fraction of the conversion's time. False (and `v`
// untouched) for any other text.
bool SetShortDecimal(mpfr_ptr v, std::string_view s) {
  static constexpr unsigned long kTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
                                            1000000000};
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int64_t digits = 0;
  size_t count = 0;
  size_t after_point = 0;
  bool point = false;
  for (char c : s) {
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!IsDigit(c) || ++count > 18) return false;
    digits = digits * 10 + (c - '0');
    if (point) ++after_point;
  }
  if (after_point == 0 || after_point > 9) return false;
  mpfr_set_sj(v, negative ? -digits : digits, MPFR_RNDN);
  mpfr_div_ui(v, v, kTens[after_point], MPFR_RNDN);
  return true;
}

}  // namespace

base::Result<Number> Number::Parse(std::string_view text) {
  {
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s == "Inf" || s == "inf") {
      return FromDouble(neg ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity());
    }
  }
  int64_t adjusted = 0;
  bool plain_int = false;
  if (!CheckDecimalSyntax(text, &adjusted, &plain_int)) return base::Error(std::string(kNumberRequired));
  if (plain_int) {
    int64_t v = 0;
    const char* b = text.data();
    if (*b == '+') ++b;
    auto r = std::from_chars(b, text.data() + text.size(), v);
    if (r.ec == std::errc()) return FromInt64(v);
  }
  if (adjusted > kMaxDecimalExponent || adjusted < -kMaxDecimalExponent) {
    return base::Error(std::string(kNumberRequired));
  }
  auto rep = std::make_shared<BigRep>();
  if (!SetShortDecimal(rep->value.get(), text)) {
    std::string copy(text);
    mpfr_strtofr(rep->value.get(), copy.c_str(), nullptr, 10, MPFR_RNDN);
  }
  mpfr_srcptr v = rep->value.get();
  if (!mpfr_number_p(v)) return base::Error(std::string(kNumberRequired));
  if (mpfr_integer_p(v) && mpfr_fits_intmax_p(v, MPFR_RNDN)) {
    return FromInt64(static_cast<int64_t>(mpfr_get_sj(v, MPFR_RNDN)));
  }
  if (auto own = TextFromOwnDigits(text)) rep->text = std::move(*own);
  Number n;
  n.kind_ = Kind::kBig;
  n.big_ = std::move(rep);
  return n;
}

bool Number::IsInfinite() const { return kind_ == Kind::kDouble && std::isinf(d_); }

bool Number::IsWhole() const {
  switch (kind_) {
    case Kind::kInt:
    case Kind::kUint:
      return true;
    case Kind::kDouble:
      return std::isfinite(d_) && std::trunc(d_) == d_;
    case Kind::kBig:
      return mpfr_integer_p(big_->value.get()) != 0;
  }
  return false;
}

bool Number::IsZero() const {
  switch (kind_) {
    case Kind::kInt:
      return i_ == 0;
    case Kind::kUint:
      return false;
    case Kind::kDouble:
      return d_ == 0;
    case Kind::kBig:
      return mpfr_zero_p(big_->value.get()) != 0;
  }
  return false;
}

std::optional<int64_t> Number::ToInt64() const {
  // Whole numbers in range are always held as kInt.
  if (kind_ == Kind::kInt) return i_;
  return std::nullopt;
}

std::optional<double> Number::ToExactDouble() const {
  switch (kind_) {
    case Kind::kInt: {
      double d = static_cast<double>(i_);
      if (d >= kTwo63 || static_cast<int64_t>(d) != i_) return std::nullopt;
      return d;
    }
    case Kind::kUint: {
      double d = static_cast<double>(u_);
      if (d >= kTwo64 || static_cast<uint64_t>(d) != u_) return std::nullopt;
      return d;
    }
    case Kind::kDouble:
      return d_;
    case Kind::kBig: {
      double d = mpfr_get_d(big_->value.get(), MPFR_RNDN);
      if (!std::isfinite(d) || mpfr_cmp_d(big_->value.get(), d) != 0) return std::nullopt;
      return d;
    }
  }
  return std::nullopt;
}

double Number::ToDouble() const {
  switch (kind_) {
    case Kind::kInt:
      return static_cast<double>(i_);
    case Kind::kUint:
      return static_cast<double>(u_);
    case Kind::kDouble:
      return d_;
    case Kind::kBig:
      return mpfr_get_d(big_->value.get(), MPFR_RNDN);
  }
  return 0;
}

std::string Number::Text() const {
  switch (kind_) {
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kDouble:
      return PlainDoubleText(d_);
    case Kind::kBig:
      return big_->text.empty() ? BigText(big_->value.get()) : big_->text;
  }
  return {};
}

int Number::Compare(const Number& o) const {
  auto sign = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (kind_ == Kind::kInt && o.kind_ == Kind::kInt) return sign(i_, o.i_);
  if (kind_ == Kind::kUint && o.kind_ == Kind::kUint) return sign(u_, o.u_);
  if (kind_ == Kind::kDouble && o.kind_ == Kind::kDouble) return sign(d_, o.d_);
  if (kind_ == Kind::kInt && o.kind_ == Kind::kUint) return -1;
  if (kind_ == Kind::kUint && o.kind_ == Kind::kInt) return 1;
  if (kind_ == Kind::kInt && o.kind_ == Kind::kDouble) {
    // The double is not a whole number within the int64 range.
    double d = o.d_;
    if (d >= kTwo63) return -1;
    if (d < -kTwo63) return 1;
    return i_ <= static_cast<int64_t>(std::floor(d)) ? -1 : 1;
  }
  if (kind_ == Kind::kDouble && o.kind_ == Kind::kInt) return -o.Compare(*this);
  if (kind_ == Kind::kUint && o.kind_ == Kind::kDouble) {
    double d = o.d_;
    if (d < kTwo63) return 1;
    if (d >= kTwo64) return -1;
    return sign(u_, static_cast<uint64_t>(d));
  }
  if (kind_ == Kind::kDouble && o.kind_ == Kind::kUint) return -o.Compare(*this);
  // At least one side holds a 512-bit value: compare exactly in MPFR.
  auto to_mpfr = [](const Number& n, MpfrValue& tmp) -> mpfr_srcptr {
    switch (n.kind_) {
      case Kind::kInt:
        SetMpfr(tmp.get(), n.i_);
        break;
      case Kind::kUint:
        mpfr_set_uj(tmp.get(), n.u_, MPFR_RNDN);
        break;
      case Kind::kDouble:
        mpfr_set_d(tmp.get(), n.d_, MPFR_RNDN);
        break;
      case Kind::kBig:
        return n.big_->value.get();
    }
    return tmp.get();
  };
  MpfrValue ta, tb;
  int c = mpfr_cmp(to_mpfr(*this, ta), to_mpfr(o, tb));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace plugin
