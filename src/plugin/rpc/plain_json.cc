#include "plugin/rpc/plain_json.h"

#include <cstdint>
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

bool PlainText::Integer(json& out) {
  base::PlainNumber n;
  if (!Integer(n)) return false;
  if (n.negative) {
    out = json::number_integer_t(-static_cast<int64_t>(n.magnitude));
  } else {
    out = json::number_unsigned_t(n.magnitude);
  }
  return true;
}

std::optional<nlohmann::json> ParsePlainJSON(std::string_view text, size_t max_depth) {
  return PlainReader(text, max_depth).Whole();
}

}  // namespace mux
