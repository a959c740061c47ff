#include "plugin/rpc/plain_json.h"

#include <cstdint>
#include <string>
#include <utility>

namespace mux {
namespace {

using nlohmann::json;

class PlainReader {
 public:
  PlainReader(std::string_view text, size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), depth_left_(max_depth) {}

  std::optional<json> Whole() {
    json v;
    SkipSpace();
    if (!Value(v)) return std::nullopt;
    SkipSpace();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool Value(json& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(out);
      case '[':
        return Array(out);
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return Literal("true");
      case 'f':
        out = false;
        return Literal("false");
      case 'n':
        out = nullptr;
        return Literal("null");
      default:
        return Integer(out);
    }
  }

  // A string of printable ASCII with the short escapes; the opening quote
  // is at p_.
  bool String(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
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

  // An integer as the general parser reads it: unsigned when it has no
  // sign, signed with one.
  bool Integer(json& out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const size_t n = static_cast<size_t>(p_ - digits);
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

  bool Array(json& out) {
    if (depth_left_ == 0) return false;
    const Level level(depth_left_);
    ++p_;
    out = json::array();
    json::array_t& items = out.get_ref<json::array_t&>();
    SkipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipSpace();
      items.emplace_back();
      if (!Value(items.back())) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // Members usually arrive in ascending order of name, so each goes in at
  // the end of the map; a name given twice keeps its last value, as with
  // the general parser.
  bool Object(json& out) {
    if (depth_left_ == 0) return false;
    const Level level(depth_left_);
    ++p_;
    out = json::object();
    json::object_t& members = out.get_ref<json::object_t&>();
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      std::string name;
      if (!String(name)) return false;
      SkipSpace();
      if (p_ == end_ || *p_++ != ':') return false;
      SkipSpace();
      json value;
      if (!Value(value)) return false;
      members.insert_or_assign(members.end(), std::move(name), std::move(value));
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // One more level of nesting for as long as it lives.
  struct Level {
    size_t& left;
    explicit Level(size_t& l) : left(l) { --left; }
    ~Level() { ++left; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
  };

  const char* p_;
  const char* end_;
  size_t depth_left_;
};

}  // namespace

std::optional<nlohmann::json> ParsePlainJSON(std::string_view text, size_t max_depth) {
  return PlainReader(text, max_depth).Whole();
}

}  // namespace mux
