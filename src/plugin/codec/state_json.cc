// Stored states in JSON: reading them by type, and writing values back as
// JSON objects.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "base/quote.h"
#include "plugin/codec/convert.h"
#include "plugin/codec/json_text.h"
#include "plugin/codec/msgpack.h"
#include "plugin/codec/path_stack.h"
#include "plugin/codec/state.h"
#include "plugin/codec/required_text.h"
#include "plugin/codec/type_json.h"

namespace plugin {
namespace {

using json = nlohmann::json;

// The shortest decimal text of a double, in the form JSON writers of the
// JavaScript family use: plain notation from 1e-6 up to below 1e21, else an
// exponent with a sign and no leading zeros ("1e+21", "1e-7").
std::string JSONNumberText(double d) {
  // An infinity would pass the a >= 1e21 test below, and its text "inf" has no 'e' for the split
  // to find.
  if (std::isinf(d)) return PlainDoubleText(d);
  char buf[64];
  double a = std::fabs(d);
  // Zero is kept out because it is below 1e-6 and would come out as "0e+0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // to_chars writes at least two exponent digits, so 1e-7 arrives as "1e-07". It is split into
    // "1", '-' and "07", the leading zero is cut, and the result is "1e-7".
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    return mant + "e" + sign + digits;
  }
  // Without a format, to_chars takes the shorter notation: 100000 becomes "1e+05", one character
  // less than the plain form, and so needs the rewrite at the end.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find('e') == std::string::npos) return s;
  // to_chars chose an exponent for a value inside the plain range.
  return PlainDoubleText(d);
}

// Whether `token` is a JSON number: -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view token) {
  size_t i = 0;
  // Moves the shared position i over a run of digits and tells whether there was at least one.
  auto digits = [&] {
    const size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  // A leading zero has to stand alone: for "01" the position stays at 1, no later rule takes the
  // second digit, and the final length check refuses the token.
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// Wider than the number grammar on purpose: a run such as "1-2" is collected as one token and then
// judged whole by IsJSONNumber.
bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A JSON number is its decimal text; the JSON reader would round it to a
// double (and refuse one beyond the double range). So every number token
// outside strings is taken out of the text, in order, and the reader sees 0
// in its place; the SAX handler below puts each text back as a binary value,
// a kind that JSON text itself never produces.
struct NumberTexts {
  std::string text;                  // the JSON with each number as 0
  std::vector<std::string> numbers;  // the number tokens in document order
};

// Scans the bytes once, without checking the JSON itself. For {"a":1.50,"b":[-2]} the text becomes
// {"a":0,"b":[0]} and the numbers are "1.50" and "-2". The order matters, because the builder
// matches texts to zeros by position alone.
NumberTexts TakeOutNumbers(std::string_view in) {
  NumberTexts out;
  out.text.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      // A string: copied up to its closing quote, escapes included.
      const size_t start = i++;
      while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
      // A backslash as the last byte moves i past the end, and an unclosed string leaves it at the
      // end; the clamp covers both, and the reader then meets the unclosed string and reports it.
      i = std::min(i + 1, in.size());
      out.text.append(in.substr(start, i - start));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t start = i;
      while (i < in.size() && IsNumberByte(in[i])) ++i;
      const std::string_view token = in.substr(start, i - start);
      if (IsJSONNumber(token)) {
        out.numbers.emplace_back(token);
        out.text += '0';
      } else {
        out.text.append(token);  // not a number: the reader reports it
      }
    } else {
      // A number token begins with '-' or a digit, so the 'e' in true or false is copied here and
      // does not start one.
      out.text += c;
      ++i;
    }
  }
  return out;
}

// Builds the document as nlohmann does, with each number as a binary value
// holding its text.
class NumberKeepingBuilder {
 public:
  // Keeps a reference to `root`, which has to outlive the builder. With exceptions allowed, the
  // inner parser throws on a syntax error, so callers need a try block and not a check of
  // sax_parse's result.
  NumberKeepingBuilder(json& root, std::vector<std::string> numbers)
      : dom_(root, /*allow_exceptions=*/true), numbers_(std::move(numbers)) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  // The value handed in is just the placeholder 0, so the three number callbacks ignore it and
  // take the next saved text.
  bool number_integer(json::number_integer_t) { return NumberText(); }
  bool number_unsigned(json::number_unsigned_t) { return NumberText(); }
  bool number_float(json::number_float_t, const json::string_t&) { return NumberText(); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& last, const nlohmann::detail::exception& ex) {
    return dom_.parse_error(position, last, ex);
  }

 private:
  bool NumberText() {
    // The n-th number callback gets the n-th saved text. A malformed token such as "01" has no
    // saved text, yet the reader may report its first 0 as a number before it fails on the rest;
    // "0" then stands in and the index stays in range.
    const std::string& text = next_ < numbers_.size() ? numbers_[next_] : kZero;
    ++next_;
    // A named variable is needed because the inner parser's binary callback takes a non-const
    // reference.
    json::binary_t bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
    return dom_.binary(bytes);
  }

  inline static const std::string kZero = "0";
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<std::string> numbers_;
  size_t next_ = 0;
};

// The text of a number held as a binary value by NumberKeepingBuilder.
std::string_view TextOf(const json::binary_t& b) {
  // The view points into the binary value's own bytes, so it holds only while that JSON value
  // lives unchanged.
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// A JSON number of a document made elsewhere (ValueToJSON), exactly.
std::optional<Number> ExactNumberOf(const json& j) {
  // Unsigned has to be tested first, since is_number_integer is also true for unsigned values:
  // 18446744073709551615 read as int64_t would turn into -1. A NaN gives nullopt, which the caller
  // reports as a missing number.
  if (j.is_number_unsigned()) return Number::FromUint64(j.get<uint64_t>());
  if (j.is_number_integer()) return Number::FromInt64(j.get<int64_t>());
  if (j.is_number_float() && !std::isnan(j.get<double>())) return Number::FromDouble(j.get<double>());
  return std::nullopt;
}

// Walks the JSON and the wanted type together. path_ holds the steps from the root to the current
// value: a step is pushed before a child is read and popped after it succeeds. A failure returns
// before the pop, so the error carries the full path and the reader is left with stale steps; use
// a fresh reader for another read.
class StateReader {
 public:
  base::Result<HostValue> Read(const json& j, const HostType& t, int depth) {
    // Checked before anything else, so the recursion is bounded by kMaxNesting.
    if (depth > kMaxNesting) return Fail(std::string(kTooDeep));
    // Handled ahead of the kinds, so null fits every type, and a dynamic null needs no value/type
    // wrapper.
    if (j.is_null()) return HostValue::Null(t);
    switch (t.kind()) {
      case TypeKind::kBool:
        if (j.is_boolean()) return HostValue::Bool(j.get<bool>());
        if (j.is_string()) {
          if (std::optional<bool> b = BoolFromText(j.get_ref<const std::string&>())) {
            return HostValue::Bool(*b);
          }
        }
        return Fail(RequiredText(t));
      case TypeKind::kNumber: {
        if (j.is_binary()) {
          // A number from JSON text: its own decimal text, at 512 bits.
          auto n = Number::Parse(TextOf(j.get_binary()));
          if (n.ok()) return HostValue::Number(std::move(n).value());
        } else if (std::optional<Number> n = ExactNumberOf(j)) {
          return HostValue::Number(std::move(*n));
        } else if (j.is_string()) {
          // A string that does not parse falls through to the same failure as a value of the wrong
          // kind.
          auto n = Number::Parse(j.get_ref<const std::string&>());
          if (n.ok()) return HostValue::Number(std::move(n).value());
        }
        return Fail(RequiredText(t));
      }
      case TypeKind::kString: {
        std::string text;
        if (j.is_string()) {
          text = j.get<std::string>();
        } else if (j.is_binary()) {
          text = TextOf(j.get_binary());  // a number's own text
        } else if (j.is_number_integer()) {
          // Integers are taken before the general number case, which goes through a double:
          // 9007199254740993 would come out there as 9007199254740992.
          text = j.dump();
        } else if (j.is_number()) {
          text = JSONNumberText(j.get<double>());
        } else if (j.is_boolean()) {
          text = j.get<bool>() ? "true" : "false";
        } else {
          return Fail(RequiredText(t));
        }
        // Text from every source above passes through here, because NormalizedString expects its
        // text to be normalized already.
        auto nfc = NormalizeString(text);
        if (!nfc.ok()) return Fail(RequiredText(t));
        return HostValue::NormalizedString(std::move(nfc).value());
      }
      case TypeKind::kList:
      case TypeKind::kSet:
      case TypeKind::kTuple: {
        if (!j.is_array()) {
          return Fail(RequiredText(t));
        }
        // The length has to match before the loop, which indexes the tuple's element types by JSON
        // position.
        if (t.kind() == TypeKind::kTuple && j.size() != t.elements().size()) {
          return Fail(TupleLengthText(t.elements().size()));
        }
        std::vector<HostValue> elems;
        elems.reserve(j.size());
        for (size_t i = 0; i < j.size(); ++i) {
          const HostType& et = t.kind() == TypeKind::kTuple ? t.elements()[i] : t.element();
          path_.PushIndex(static_cast<int64_t>(i));
          ASSIGN_OR_RETURN(HostValue e, Read(j[i], et, depth + 1));
          path_.Pop();
          elems.push_back(std::move(e));
        }
        return HostValue::Collection(t, std::move(elems));
      }
      case TypeKind::kMap: {
        if (!j.is_object()) return Fail(RequiredText(t));
        std::vector<HostValue::MapEntry> entries;
        entries.reserve(j.size());
        for (auto it = j.begin(); it != j.end(); ++it) {
          auto key = NormalizeString(it.key());
          // Fails before the key is pushed, so the path names the map and not the entry.
          if (!key.ok()) return Fail(RequiredText(HostType::String()));
          path_.PushKey(*key);
          ASSIGN_OR_RETURN(HostValue e, Read(it.value(), t.element(), depth + 1));
          path_.Pop();
          entries.emplace_back(std::move(key).value(), std::move(e));
        }
        return HostValue::MapOfType(t, std::move(entries));
      }
      case TypeKind::kObject: {
        if (!j.is_object()) return Fail(RequiredText(t));
        const auto& attrs = t.attributes();
        std::vector<HostValue> values;
        values.reserve(attrs.size());
        // Values are kept in the type's attribute order, whatever the order of the members, and
        // start as typed nulls. With attributes a and b, {"b":true} fills slot 1 and leaves slot 0
        // null.
        for (const auto& a : attrs) values.push_back(HostValue::Null(a.type));
        for (auto it = j.begin(); it != j.end(); ++it) {
          ptrdiff_t at = t.AttributeIndex(it.key());
          // An unexpected member is an error here; DropMembersNotInType can remove such members
          // beforehand. The path points at the enclosing object.
          if (at < 0) return Fail("unsupported attribute " + base::QuoteText(it.key()));
          path_.PushAttribute(it.key());
          ASSIGN_OR_RETURN(values[static_cast<size_t>(at)],
                           Read(it.value(), attrs[static_cast<size_t>(at)].type, depth + 1));
          path_.Pop();
        }
        return HostValue::Object(t, std::move(values));
      }
      case TypeKind::kDynamic: {
        // Both members have to be present before the lookups below, as operator[] on a const
        // object must not be given a missing key.
        if (!j.is_object() || !j.contains("type") || !j.contains("value")) {
          return Fail(RequiredText(t));
        }
        // The type is dumped back to text because DecodeTypeJSON reads text.
        auto type = DecodeTypeJSON(j["type"].dump());
        if (!type.ok()) return Fail(type.error().message());
        // The wrapper counts as one level of depth but adds no path step, so errors inside it name
        // the dynamic value itself.
        return Read(j["value"], *type, depth + 1);
      }
    }
    return Fail("unsupported type " + t.FriendlyName());
  }

 private:
  base::Error Fail(std::string message) { return path_.Error(std::move(message)); }
  PathStack path_;
};

// The counterpart of StateReader, with the same push and pop rule for path_: a failed write leaves
// its steps behind, so a writer is not to be reused after an error.
class JSONWriter {
 public:
  base::Result<json> Write(const HostValue& v, const HostType& t, int depth) {
    if (depth > kMaxNesting) return Fail(std::string(kTooDeep));
    // Comes before the wrapper and null cases, so an unknown at any level stops the whole write.
    if (v.IsUnknown()) return Fail("value is not known");
    // Comes before the null check so that a typed null wanted as dynamic keeps its type, as
    // {"value":null,"type":T}. The inner call passes the value's own type, which keeps it from
    // wrapping the same value again.
    if (t.IsDynamic() && !v.type().IsDynamic()) {
      ASSIGN_OR_RETURN(json inner, Write(v, v.type(), depth + 1));
      json out = json::object();
      out["value"] = std::move(inner);
      // Parsed back from text so that the type is nested as JSON and not as a quoted string.
      out["type"] = json::parse(EncodeTypeJSON(v.type()));
      return out;
    }
    if (v.IsNull()) return json(nullptr);
    switch (t.kind()) {
      case TypeKind::kBool:
        return json(v.AsBool());
      case TypeKind::kNumber: {
        // Exactly: integers and doubles as JSON numbers, any other number as
        // its decimal text (the form a parsed state holds).
        const Number& n = v.AsNumber();
        // The order decides the form: 5 is written as an integer; 0.5 and 9223372036854775808 (one
        // above the int64_t range) as doubles; 0.1 read at 512 bits equals no double and goes out
        // as text. An infinity also takes the text form, since JSON has no number for it.
        if (std::optional<int64_t> i = n.ToInt64()) return json(*i);
        if (std::optional<double> d = n.ToExactDouble(); d && std::isfinite(*d)) return json(*d);
        const std::string text = n.Text();
        return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
      }
      case TypeKind::kString:
        return json(v.AsString());
      case TypeKind::kList:
      case TypeKind::kSet:
      case TypeKind::kTuple: {
        json out = json::array();
        const auto& elems = v.Elements();
        for (size_t i = 0; i < elems.size(); ++i) {
          const HostType& et = t.kind() == TypeKind::kTuple ? t.elements()[i] : t.element();
          path_.PushIndex(static_cast<int64_t>(i));
          ASSIGN_OR_RETURN(json e, Write(elems[i], et, depth + 1));
          path_.Pop();
          out.push_back(std::move(e));
        }
        return out;
      }
      case TypeKind::kMap: {
        json out = json::object();
        for (const auto& [k, e] : v.MapEntries()) {
          path_.PushKey(k);
          ASSIGN_OR_RETURN(out[k], Write(e, t.element(), depth + 1));
          path_.Pop();
        }
        return out;
      }
      case TypeKind::kObject: {
        json out = json::object();
        const auto& attrs = t.attributes();
        const auto& values = v.Elements();
        // Attributes and values run in parallel by index. Null attributes are written too, so the
        // object has a member for each attribute of the type.
        for (size_t i = 0; i < attrs.size(); ++i) {
          path_.PushAttribute(attrs[i].name);
          ASSIGN_OR_RETURN(out[attrs[i].name], Write(values[i], attrs[i].type, depth + 1));
          path_.Pop();
        }
        return out;
      }
      // Reached when the value's own type is dynamic and it is neither null nor unknown; there is
      // no concrete type to write it by, so it fails below.
      case TypeKind::kDynamic:
        break;
    }
    return Fail("unsupported type " + t.FriendlyName());
  }

 private:
  base::Error Fail(std::string message) { return path_.Error(std::move(message)); }
  PathStack path_;
};

// Walks the JSON and the type side by side. Where their shapes disagree it changes nothing and
// reports nothing, leaving the mismatch for StateReader to refuse.
void DropIn(json& j, const HostType& t, const std::function<void(const std::string&)>& dropped,
            int depth) {
  // Stops silently at the depth where StateReader fails with its own error.
  if (depth > kMaxNesting) return;
  switch (t.kind()) {
    case TypeKind::kObject: {
      if (!j.is_object()) return;
      // The loop header has no increment: erase already returns the next member, and a second step
      // would skip one.
      for (auto it = j.begin(); it != j.end();) {
        ptrdiff_t at = t.AttributeIndex(it.key());
        if (at < 0) {
          // The name is copied first because it.key() refers to the member that erase destroys.
          std::string name = it.key();
          it = j.erase(it);
          dropped(name);
        } else {
          DropIn(it.value(), t.attributes()[static_cast<size_t>(at)].type, dropped, depth + 1);
          ++it;
        }
      }
      return;
    }
    case TypeKind::kList:
    case TypeKind::kSet:
      if (j.is_array()) {
        for (auto& e : j) DropIn(e, t.element(), dropped, depth + 1);
      }
      return;
    case TypeKind::kMap:
      if (j.is_object()) {
        // The keys of a map are data, not attribute names, so none are dropped; the walk goes on
        // into the values.
        for (auto& e : j) DropIn(e, t.element(), dropped, depth + 1);
      }
      return;
    case TypeKind::kTuple:
      if (j.is_array()) {
        // Bounded by both lengths, so surplus elements stay in place and the length check on
        // reading still sees them.
        for (size_t i = 0; i < j.size() && i < t.elements().size(); ++i) {
          DropIn(j[i], t.elements()[i], dropped, depth + 1);
        }
      }
      return;
    // Primitives have no members to drop, and a dynamic value is left whole, along with its
    // "value" and "type" members.
    default:
      return;
  }
}

}  // namespace

// Numbers become ordinary JSON numbers here, so one with more digits than a double can hold is
// rounded; ParseJSONState is the variant that keeps their text.
base::Result<json> ParseJSONObject(std::string_view bytes) {
  json j;
  try {
    j = json::parse(bytes);
  } catch (const std::exception& e) {
    return base::Error(JSONReaderText(e.what()));
  }
  if (!j.is_object()) return base::Error("state is not a JSON object");
  return j;
}

void DropMembersNotInType(json& object, const HostType& type,
                          const std::function<void(const std::string& name)>& dropped) {
  DropIn(object, type, dropped, 0);
}

base::Result<HostValue> DecodeJSONState(const json& j, const HostType& type) {
  StateReader r;
  // Errors of the JSON library arrive as exceptions, for example when dump() meets invalid UTF-8
  // in a dynamic type, and are turned into plain results here.
  try {
    return r.Read(j, type, 0);
  } catch (const std::exception& e) {
    return base::Error(JSONReaderText(e.what()));
  }
}

base::Result<json> ParseJSONState(std::string_view bytes) {
  NumberTexts taken = TakeOutNumbers(bytes);
  json j;
  try {
    // The builder fills j while the parse runs. The number texts are moved into it, while
    // taken.text stays behind as the parser's input.
    NumberKeepingBuilder builder(j, std::move(taken.numbers));
    json::sax_parse(taken.text, &builder);
  } catch (const std::exception& e) {
    return base::Error(JSONReaderText(e.what()));
  }
  // A lone number at the top level is a binary value by now and is refused here like any other
  // non-object.
  if (!j.is_object()) return base::Error("state is not a JSON object");
  return j;
}

base::Result<HostValue> DecodeJSONStateText(std::string_view bytes, const HostType& type) {
  ASSIGN_OR_RETURN(json j, ParseJSONState(bytes));
  return DecodeJSONState(j, type);
}

base::Result<json> ValueToJSON(const HostValue& value, const HostType& type) {
  // v points at the caller's value or at `converted`, which is declared outside the if so that it
  // is still alive when the writer uses it. A value that already conforms is written without a
  // conversion.
  const HostValue* v = &value;
  HostValue converted;
  if (!value.type().ConformsTo(type)) {
    ASSIGN_OR_RETURN(converted, ConvertTo(value, type));
    v = &converted;
  }
  JSONWriter w;
  try {
    return w.Write(*v, type, 0);
  } catch (const std::exception& e) {
    return base::Error(JSONReaderText(e.what()));
  }
}

}  // namespace plugin
