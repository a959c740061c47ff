/*
 * Parses the simple subset of JSON in one forward pass and gives up at the first byte outside it.
 * PlainText is the scanner: a pair of pointers into text it does not own, moved on by each
 * successful step. PlainReader sits on top and builds the tree by recursive descent, while Text,
 * SkipValue and PassContainer serve callers that want no tree. A failure carries no reason and
 * leaves a half-built result, so ParsePlainJSON drops everything and returns nullopt.
 */
#include "plugin/rpc/plain_json.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace mux {
namespace {

using nlohmann::json;

// Good for one text: Whole uses up the scanner, and Value, Array and Object call each other for
// nested values.
class PlainReader {
 public:
  PlainReader(std::string_view text, size_t max_depth) : in_(text), depth_left_(max_depth) {}

  std::optional<json> Whole() {
    json v;
    in_.SkipSpace();
    if (!Value(v)) return std::nullopt;
    in_.SkipSpace();
    // Text left over after the first value, as in "1 2", declines the whole input.
    if (!in_.AtEnd()) return std::nullopt;
    return v;
  }

 private:
  bool Value(json& out) {
    switch (in_.Peek()) {
      case '{':
        return Object(out);
      case '[':
        return Array(out);
      case '"': {
        std::string s;
        if (!in_.String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        // Set before the word is checked; on a mismatch the false return discards the tree, so the
        // early value is never seen.
        out = true;
        return in_.Literal("true");
      case 'f':
        out = false;
        return in_.Literal("false");
      case 'n':
        out = nullptr;
        return in_.Literal("null");
      default:
        // Also takes the '\0' that Peek gives at the end of the text; Integer then finds no digit
        // and fails.
        return in_.Integer(out);
    }
  }

  bool Array(json& out) {
    // With max_depth 1, "[1]" is read but "[[1]]" is declined: the outer array takes the last
    // level and the inner one finds 0 left.
    if (depth_left_ == 0) return false;
    const Level level(depth_left_);
    in_.Take('[');
    out = json::array();
    json::array_t& items = out.get_ref<json::array_t&>();
    in_.SkipSpace();
    if (in_.Take(']')) return true;
    for (;;) {
      in_.SkipSpace();
      items.emplace_back();
      // The reference stays valid during the recursion, because nested values grow their own
      // containers and never this one.
      if (!Value(items.back())) return false;
      in_.SkipSpace();
      if (in_.Take(']')) return true;
      if (!in_.Take(',')) return false;
    }
  }

  // Members usually arrive in ascending order of name, so each goes in at
  // the end of the map; a name given twice keeps its last value, as with
  // the general parser.
  bool Object(json& out) {
    if (depth_left_ == 0) return false;
    const Level level(depth_left_);
    in_.Take('{');
    out = json::object();
    json::object_t& members = out.get_ref<json::object_t&>();
    in_.SkipSpace();
    if (in_.Take('}')) return true;
    for (;;) {
      in_.SkipSpace();
      if (in_.Peek() != '"') return false;
      std::string name;
      if (!in_.String(name)) return false;
      in_.SkipSpace();
      if (!in_.Take(':')) return false;
      in_.SkipSpace();
      json value;
      if (!Value(value)) return false;
      members.insert_or_assign(members.end(), std::move(name), std::move(value));
      in_.SkipSpace();
      if (in_.Take('}')) return true;
      if (!in_.Take(',')) return false;
    }
  }

  // One more level of nesting for as long as it lives.
  struct Level {
    // Refers to the reader's own counter, so each way out of Array or Object gives the level back
    // and siblings start from the same depth.
    size_t& left;
    explicit Level(size_t& l) : left(l) { --left; }
    ~Level() { ++left; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
  };

  PlainText in_;
  size_t depth_left_;
};

}  // namespace

bool PlainText::Literal(std::string_view word) {
  // The length is compared first so that the view never reaches past end_.
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

namespace {

// The bytes a string holds as they are: printable ASCII but for '"' and
// '\\'.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

// Returns the first byte that needs a decision: a quote, a backslash, a control or non-ASCII byte,
// or the end. The cast to unsigned char keeps bytes from 0x80 up from becoming negative indexes
// where char is signed.
const char* PlainRun(const char* p, const char* end) {
  while (p != end && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace

// Printable ASCII with the short escapes.
bool PlainText::String(std::string& out) {
  if (!Take('"')) return false;
  for (;;) {
    const char* run = p_;
    p_ = PlainRun(p_, end_);
    // Copies the whole run at once; only escapes are added byte by byte.
    out.append(run, p_);
    if (p_ == end_) return false;
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    if (*p_ != '\\' || ++p_ == end_) return false;  // a control or non-ASCII byte
    switch (*p_++) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        return false;  // \u and anything else
    }
  }
}

// As the general parser reads an integer: unsigned when it has no sign,
// signed with one; at most 18 digits, no fraction or exponent.
bool PlainText::Integer(json& out) {
  const bool negative = Take('-');
  const char* digits = p_;
  while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  const size_t n = static_cast<size_t>(p_ - digits);
  // Eighteen digits stay below 2^63, so neither the sum nor the negation below can overflow. A
  // leading zero is refused, so "0" passes and "07" does not.
  if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  uint64_t v = 0;
  for (const char* d = digits; d != p_; ++d) v = v * 10 + static_cast<uint64_t>(*d - '0');
  if (negative) {
    out = json::number_integer_t(-static_cast<int64_t>(v));
  } else {
    out = json::number_unsigned_t(v);
  }
  return true;
}

// Tries for a view first: "abc" gives the three bytes in place. If the run stops at anything but
// the closing quote, it goes back to the opening quote and String decodes from there, so `out`
// then lasts only while `decoded` is unchanged.
bool PlainText::Text(std::string& decoded, std::string_view& out) {
  const char* start = p_;
  if (!Take('"')) return false;
  const char* run = p_;
  p_ = PlainRun(p_, end_);
  if (p_ != end_ && *p_ == '"') {
    out = std::string_view(run, static_cast<size_t>(p_ - run));
    ++p_;
    return true;
  }
  p_ = start;
  decoded.clear();
  if (!String(decoded)) return false;
  out = decoded;
  return true;
}

bool PlainText::SkipString() {
  if (!Take('"')) return false;
  for (;;) {
    p_ = PlainRun(p_, end_);
    if (p_ == end_) return false;
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    if (*p_ != '\\' || ++p_ == end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      default:
        return false;
    }
  }
}

// Follows the same grammar as PlainReader but passes the depth by value, so each level hands its
// children one less and nothing needs restoring.
bool PlainText::SkipValue(size_t max_depth) {
  switch (Peek()) {
    case '{':
    case '[': {
      if (max_depth == 0) return false;
      const char close = *p_ == '{' ? '}' : ']';
      const bool object = close == '}';
      ++p_;
      SkipSpace();
      if (Take(close)) return true;
      for (;;) {
        SkipSpace();
        if (object) {
          if (Peek() != '"' || !SkipString()) return false;
          SkipSpace();
          if (!Take(':')) return false;
          SkipSpace();
        }
        if (!SkipValue(max_depth - 1)) return false;
        SkipSpace();
        if (Take(close)) return true;
        if (!Take(',')) return false;
      }
    }
    case '"':
      return SkipString();
    case 't':
      return Literal("true");
    case 'f':
      return Literal("false");
    case 'n':
      return Literal("null");
    default: {
      // Integer is called for its syntax check; the number itself is thrown away.
      json n;
      return Integer(n);
    }
  }
}

bool PlainText::PassContainer() {
  // Makes sure the first byte counted is an opening bracket, so `open` is at least 1 whenever a
  // closing one is met and cannot wrap below zero.
  if (Peek() != '[' && Peek() != '{') return false;
  size_t open = 0;
  while (p_ != end_) {
    switch (*p_++) {
      case '"':
        // To the closing quote: the first one after an even run of
        // backslashes (none, or escaped backslashes).
        for (;;) {
          const auto* quote = static_cast<const char*>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
          if (quote == nullptr) return false;
          const char* run = quote;
          while (run != p_ && run[-1] == '\\') --run;
          p_ = quote + 1;
          // In \" the run is 1, so the quote is escaped and the search goes on; in \\" it is 2, so
          // the string ends.
          if ((quote - run) % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        ++open;
        break;
      case ']':
      case '}':
        if (--open == 0) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

std::optional<nlohmann::json> ParsePlainJSON(std::string_view text, size_t max_depth) {
  return PlainReader(text, max_depth).Whole();
}

}  // namespace mux
