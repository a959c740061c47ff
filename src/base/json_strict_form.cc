// The strict form of JSON text (see json_strict_form.h).
#include "base/json_strict_form.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace base {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of the four hexadecimal digits at `at`, or -1.
int32_t Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    int32_t d = -1;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    }
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsHighSurrogate(int32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The length of the number token at the front of `s` by JSON's grammar,
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, as a parser's lexer takes
// it; 0 when the text there breaks the grammar (the parser refuses it).
size_t NumberLength(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digits = [&] {
    const size_t from = i;
    while (i < n && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < n && s[i] == '-') ++i;
  if (i == n || !IsDigit(s[i])) return 0;
  if (s[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// The parts of a number token by JSON's grammar that decide its size.
struct DecimalParts {
  bool zero = true;
  // The decimal exponent of the first significant digit: 1e308 <= |v| <
  // 1e309 has 308.
  int64_t adjusted = 0;
  // The power of ten of the last significant digit: the value is whole when
  // it is 0 or more.
  int64_t last = 0;
};

// REQUIRES: `number` is one number token by the grammar.
DecimalParts PartsOf(std::string_view number) {
  DecimalParts out;
  size_t i = number[0] == '-' ? 1 : 0;
  int64_t place = 0;      // digits read so far, before and after the point
  int64_t first = -1;     // the place of the first significant digit
  int64_t last = -1;      // the place of the last one
  int64_t integral = 0;   // digits before the point
  for (; i < number.size() && (IsDigit(number[i]) || number[i] == '.'); ++i) {
    if (number[i] == '.') {
      integral = place;
      continue;
    }
    if (number[i] != '0') {
      if (first < 0) first = place;
      last = place;
    }
    ++place;
  }
  if (number.find('.') == std::string_view::npos) integral = place;
  int64_t exponent = 0;
  if (i < number.size()) {  // 'e' or 'E'
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    for (; i < number.size(); ++i) {
      // Saturated far beyond any limit that matters here.
      if (exponent < 1000000000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (first < 0) return out;
  out.zero = false;
  out.adjusted = integral - 1 - first + exponent;
  out.last = integral - 1 - last + exponent;
  return out;
}

}  // namespace

bool IsBeyondDoubleRange(std::string_view number) {
  if (NumberLength(number) != number.size()) return false;
  const DecimalParts parts = PartsOf(number);
  if (parts.zero) return false;
  const int64_t adjusted = parts.adjusted;
  if (adjusted < 308) return false;
  if (adjusted > 308) return true;
  // At the edge, as the parser itself decides: strtod of the token with the
  // locale's decimal point in it.
  std::string copy(number);
  const std::lconv* loc = std::localeconv();
  const char point = loc == nullptr || loc->decimal_point == nullptr ? '.' : *loc->decimal_point;
  for (char& c : copy) {
    if (c == '.') c = point;
  }
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

bool IsWholeNumber(std::string_view number) {
  if (NumberLength(number) != number.size()) return false;
  const DecimalParts parts = PartsOf(number);
  return parts.zero || parts.last >= 0;
}

StrictForm MakeStrictForm(std::string_view text) {
  StrictForm out;
  out.text = text;
  bool copied = false;
  auto writable = [&]() -> std::string& {
    if (!copied) {
      out.copy.assign(text);
      copied = true;
    }
    return out.copy;
  };
  size_t numbers = 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      // A string, to its closing quote; only \u escapes need a look.
      ++i;
      while (i < n && text[i] != '"') {
        if (text[i] != '\\') {
          ++i;
          continue;
        }
        if (i + 1 < n && text[i + 1] != 'u') {
          i += 2;
          continue;
        }
        const int32_t u = Hex4(text, i + 2);
        if (u < 0) {
          i += 2;  // not an escape the parser takes: it refuses the text
          continue;
        }
        bool lone = IsLowSurrogate(u);
        if (IsHighSurrogate(u)) {
          const bool escape_follows = i + 7 < n && text[i + 6] == '\\' && text[i + 7] == 'u';
          if (escape_follows && IsLowSurrogate(Hex4(text, i + 8))) {
            i += 12;  // a pair
            continue;
          }
          lone = true;
        }
        if (lone) writable().replace(i + 1, 5, "ufffd");
        i += 6;
      }
      ++i;
    } else if (c == '\0') {
      break;  // the parser takes a null byte for the end of the text
    } else if (c == '-' || IsDigit(c)) {
      // A value begins only at the start or after one of these; anywhere
      // else (after a digit, a point, a letter) the parser refuses the text
      // here, and a zero put in place of a number could join what stands
      // before it into a number the parser would take ("9-1e400").
      const bool starts_value = i == 0 || std::string_view("[,: \t\n\r").find(text[i - 1]) != std::string_view::npos;
      const size_t length = starts_value ? NumberLength(text.substr(i)) : 0;
      if (length == 0) break;  // not a number: the parser refuses the text here
      const std::string_view token = text.substr(i, length);
      if (IsBeyondDoubleRange(token)) {
        out.numbers.push_back(ReplacedNumber{numbers, token});
        std::string& w = writable();
        w[i] = '0';
        for (size_t k = i + 1; k < i + length; ++k) w[k] = ' ';
      }
      ++numbers;
      i += length;
    } else {
      ++i;
    }
  }
  if (copied) out.text = out.copy;
  return out;
}

}  // namespace base
