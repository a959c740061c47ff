// The SAX handler that maps JSON events onto records (see json_reader.h).
#include "apiclient/json_reader.h"

#include "apiclient/ascii.h"
#include "base/int_text.h"
#include "base/json_strict_form.h"
#include "base/plain_json.h"
#include "base/utf8.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace apiclient::reader {
namespace {

using nlohmann::json;

constexpr size_t kMaxQuoted = 40;  // how much of a bad value an error text shows

std::string excerpt(std::string_view text, size_t most = kMaxQuoted) {
  if (text.size() <= most) return std::string(text);
  return std::string(text.substr(0, most)) + "...";
}

const FieldSpec* lookup(const RecordSpec& spec, std::string_view key) {
  for (const FieldSpec& f : spec.fields) {
    if (f.name == key) return &f;
  }
  for (const FieldSpec& f : spec.fields) {
    if (ascii::equalFold(f.name, key)) return &f;
  }
  return nullptr;
}

const char* describe(Kind kind) {
  switch (kind) {
    case Kind::kText: return "a text";
    case Kind::kBool: return "true or false";
    case Kind::kInt32: return "an integer";
    case Kind::kQuotedInt32: return "a quoted number";
    case Kind::kFloat64: return "a number";
    case Kind::kTextList: return "an array of texts";
    case Kind::kRecord: return "an object";
    case Kind::kRecordList: return "an array of objects";
    case Kind::kAny: return "any value";
  }
  return "a value";
}

// A decimal integer (optional "-", one or more digits) in the int32 range.
std::optional<int32_t> parseDecimalInt32(std::string_view s) {
  const base::Int32Text n = base::ParseInt32Text(s, base::PlusSign::kRefused);
  if (n.error != base::IntTextError::kNone) return std::nullopt;
  return n.value;
}

class Reader {
 public:
  Reader(const FieldSpec& root, void* target) {
    frames_.push_back(Frame{FrameType::kRoot, &root, target});
  }

  ReadOutcome outcome() && {
    ReadOutcome out;
    if (stop_) {
      out.status = base::Error(std::move(*stop_));
      out.stopped = true;
    } else if (mismatch_) {
      out.status = base::Error(std::move(*mismatch_));
    }
    out.null = null_;
    if (last_ != nullptr) out.last_member = last_->name;
    return out;
  }

  // Records why the parse stopped when it was not through a SAX event
  // (an exception out of the parser).
  void stopWith(std::string message) {
    if (!stop_) stop_ = std::move(message);
  }

  // --- nlohmann SAX interface ---

  bool null() {
    Slot s = take();
    if (stop_) return false;
    if (s.use == Use::kCapture) return capture(json(nullptr));
    if (s.use != Use::kStore) return true;
    switch (s.kind) {
      case Kind::kTextList:
        static_cast<std::vector<std::string>*>(s.target)->clear();
        break;
      case Kind::kRecordList:
        s.field->clear(s.target);
        break;
      case Kind::kAny:
        *static_cast<json*>(s.target) = nullptr;
        break;
      default:
        if (frames_.size() == 1) null_ = true;
        break;
    }
    return true;
  }

  bool boolean(bool b) {
    Slot s = take();
    if (stop_) return false;
    if (s.use == Use::kCapture) return capture(json(b));
    if (s.use != Use::kStore) return true;
    if (s.kind == Kind::kBool) {
      *static_cast<bool*>(s.target) = b;
    } else if (s.kind == Kind::kAny) {
      *static_cast<json*>(s.target) = b;
    } else {
      mismatch(s, b ? "true" : "false");
    }
    return true;
  }

  bool number_integer(json::number_integer_t v) { return integer(v, v < 0); }
  bool number_unsigned(json::number_unsigned_t v) { return integer(v, false); }

  // Also a number beyond the double range (v infinite), which only the
  // lenient read gives: like any other value it is nothing to a member
  // that is not read, and a field that cannot hold it reports it as its
  // own error. A value kept as read (Issues) holds it as the text it was
  // written as: nothing reads it as a number, and its printed form, where a
  // text stands for itself, is the number as the service wrote it.
  bool number_float(json::number_float_t v, std::string_view literal) {
    Slot s = take();
    if (stop_) return false;
    if (s.use == Use::kCapture) {
      return capture(std::isfinite(v) ? json(v) : json(std::string(literal)));
    }
    if (s.use != Use::kStore) return true;
    switch (s.kind) {
      case Kind::kFloat64:
        if (std::isfinite(v)) {
          *static_cast<double*>(s.target) = v;
        } else {
          outOfRange(literal);
        }
        break;
      case Kind::kAny:
        *static_cast<json*>(s.target) = std::isfinite(v) ? json(v) : json(std::string(literal));
        break;
      case Kind::kInt32:
        if (literal.find_first_of(".eE") == std::string::npos) {
          problem("the number " + excerpt(literal) + " is out of the 32-bit integer range");
        } else {
          problem("expected an integer, found the number " + excerpt(literal));
        }
        break;
      default:
        mismatch(s, "the number " + excerpt(literal));
        break;
    }
    return true;
  }

  bool string(json::string_t& v) {
    Slot s = take();
    if (stop_) return false;
    if (s.use == Use::kCapture) return capture(json(std::move(v)));
    if (s.use != Use::kStore) return true;
    switch (s.kind) {
      case Kind::kText:
        *static_cast<std::string*>(s.target) = std::move(v);
        break;
      case Kind::kAny:
        *static_cast<json*>(s.target) = std::move(v);
        break;
      case Kind::kQuotedInt32:
        if (auto n = parseDecimalInt32(v)) {
          *static_cast<int32_t*>(s.target) = *n;
        } else {
          mismatch(s, "the text \"" + excerpt(v) + "\"");
        }
        break;
      default:
        mismatch(s, "a text");
        break;
    }
    return true;
  }

  bool binary(json::binary_t&) { return true; }  // never produced by JSON text

  bool start_object(std::size_t) { return startContainer(json::value_t::object); }
  bool start_array(std::size_t) { return startContainer(json::value_t::array); }

  bool key(json::string_t& k) {
    Frame& f = frames_.back();
    if (f.type == FrameType::kRecord) {
      f.pending = lookup(*f.field->element, k);
      f.current = f.pending;
    } else if (f.type == FrameType::kCapture) {
      captureKey_ = std::move(k);
    }
    return true;
  }

  bool end_object() { return leave(); }
  bool end_array() { return leave(); }

  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::json::exception& ex) {
    stopWith(syntaxMessage(position, lastToken, ex.what()));
    return false;
  }

 private:
  enum class FrameType : uint8_t { kRoot, kRecord, kTextList, kRecordList, kSkip, kCapture };
  enum class Use : uint8_t { kIgnore, kStore, kCapture };

  struct Frame {
    FrameType type;
    const FieldSpec* field;  // root / record / list field this frame reads
    void* target;            // what it fills
    const FieldSpec* pending = nullptr;  // kRecord: the field of the next value
    const FieldSpec* current = nullptr;  // kRecord: the field last matched
    size_t count = 0;  // lists: elements so far; kSkip: open containers; kRoot: values
  };

  struct Slot {
    Use use = Use::kIgnore;
    Kind kind = Kind::kText;
    const FieldSpec* field = nullptr;
    void* target = nullptr;
  };

  // Where the next value goes, given the innermost open container.
  Slot take() {
    Frame& f = frames_.back();
    switch (f.type) {
      case FrameType::kRoot:
        if (f.count++ > 0) return {};
        return {Use::kStore, f.field->kind, f.field, f.target};
      case FrameType::kRecord: {
        const FieldSpec* p = f.pending;
        f.pending = nullptr;
        last_ = p;
        if (p == nullptr) return {};
        return {Use::kStore, p->kind, p, p->locate(f.target)};
      }
      case FrameType::kTextList: {
        if (!admitElement(f)) return {};
        auto* v = static_cast<std::vector<std::string>*>(f.target);
        v->emplace_back();
        ++f.count;
        return {Use::kStore, Kind::kText, f.field, &v->back()};
      }
      case FrameType::kRecordList: {
        if (!admitElement(f)) return {};
        void* element = f.field->append(f.target);
        ++f.count;
        return {Use::kStore, Kind::kRecord, f.field, element};
      }
      case FrameType::kSkip:
        return {};
      case FrameType::kCapture:
        return {Use::kCapture};
    }
    return {};
  }

  // An object or array begins: read it into the field it belongs to, keep
  // it as a value, or skip it.
  bool startContainer(json::value_t type) {
    if (!enter()) return false;
    Slot s = take();
    if (stop_) return false;
    if (s.use == Use::kIgnore) {
      skip();
      return true;
    }
    if (s.use == Use::kCapture) return captureContainer(json(type));
    const bool object = type == json::value_t::object;
    if (s.kind == Kind::kAny) {
      startCapture(s, json(type));
    } else if (object && s.kind == Kind::kRecord) {
      frames_.push_back(Frame{FrameType::kRecord, s.field, s.target});
    } else if (!object && s.kind == Kind::kTextList) {
      static_cast<std::vector<std::string>*>(s.target)->clear();
      frames_.push_back(Frame{FrameType::kTextList, s.field, s.target});
    } else if (!object && s.kind == Kind::kRecordList) {
      s.field->clear(s.target);
      frames_.push_back(Frame{FrameType::kRecordList, s.field, s.target});
    } else {
      mismatch(s, object ? "an object" : "an array");
      skip();
    }
    return true;
  }

  bool integer(uint64_t magnitudeOrValue, bool negative) {
    // nlohmann reports negative integers as int64 and the rest as uint64;
    // both arrive here as their bits and a sign flag.
    int64_t asSigned = static_cast<int64_t>(magnitudeOrValue);
    Slot s = take();
    if (stop_) return false;
    auto asJSON = [&] {
      return negative ? json(asSigned) : json(static_cast<json::number_unsigned_t>(magnitudeOrValue));
    };
    if (s.use == Use::kCapture) return capture(asJSON());
    if (s.use != Use::kStore) return true;
    switch (s.kind) {
      case Kind::kInt32: {
        bool fits = negative ? asSigned >= std::numeric_limits<int32_t>::min()
                             : magnitudeOrValue <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
        if (fits) {
          *static_cast<int32_t*>(s.target) = static_cast<int32_t>(asSigned);
        } else {
          problem("the number " + numberText(magnitudeOrValue, negative) +
                         " is out of the 32-bit integer range");
        }
        break;
      }
      case Kind::kFloat64:
        *static_cast<double*>(s.target) =
            negative ? static_cast<double>(asSigned) : static_cast<double>(magnitudeOrValue);
        break;
      case Kind::kAny:
        *static_cast<json*>(s.target) = asJSON();
        break;
      default:
        mismatch(s, "the number " + numberText(magnitudeOrValue, negative));
        break;
    }
    return true;
  }

  static std::string numberText(uint64_t bits, bool negative) {
    return negative ? std::to_string(static_cast<int64_t>(bits)) : std::to_string(bits);
  }

  // Whether list `f` may take one more element: each list, and the read as
  // a whole, is bounded, so a small reply cannot expand into a huge record.
  bool admitElement(const Frame& f) { return admit(f.count); }

  // The same for a value kept as JSON, counted against its container (an
  // object's members count as its elements).
  bool admitCaptured() { return admit(capture_.back()->size()); }

  // Whether a container that holds `count` elements may take one more.
  bool admit(size_t count) {
    if (count >= kMaxListElements) {
      std::string where = path();  // a list's own frame adds its last position
      if (!where.empty() && where.back() == ']') where.erase(where.rfind('['));
      stopWith("cannot read the reply: " +
               (where.empty() ? std::string("the list") : "member \"" + where + "\"") +
               " holds more than " + std::to_string(kMaxListElements) + " elements");
      return false;
    }
    if (elements_ >= kMaxElements) {
      stopWith("cannot read the reply: the reply holds more than " +
               std::to_string(kMaxElements) + " list elements in all");
      return false;
    }
    ++elements_;
    return true;
  }

  bool enter() {
    if (++depth_ > kMaxDepth) {
      stopWith("cannot read the reply: JSON nested deeper than " + std::to_string(kMaxDepth) +
               " levels");
      return false;
    }
    return true;
  }

  bool leave() {
    --depth_;
    Frame& f = frames_.back();
    switch (f.type) {
      case FrameType::kSkip:
        if (--f.count == 0) frames_.pop_back();
        break;
      case FrameType::kCapture:
        capture_.pop_back();
        if (capture_.empty()) frames_.pop_back();
        break;
      case FrameType::kRoot:
        break;  // unbalanced input is a syntax error the parser reports
      default:
        frames_.pop_back();
        break;
    }
    return true;
  }

  void skip() {
    Frame& f = frames_.back();
    if (f.type == FrameType::kSkip) {
      ++f.count;
    } else {
      frames_.push_back(Frame{FrameType::kSkip, nullptr, nullptr, nullptr, nullptr, 1});
    }
  }

  void startCapture(const Slot& s, json container) {
    auto* target = static_cast<json*>(s.target);
    *target = std::move(container);
    frames_.push_back(Frame{FrameType::kCapture, s.field, s.target});
    capture_.push_back(target);
  }

  bool capture(json v) {
    if (!admitCaptured()) return false;
    json* top = capture_.back();
    if (top->is_object()) {
      (*top)[captureKey_] = std::move(v);
    } else {
      top->push_back(std::move(v));
    }
    return true;
  }

  bool captureContainer(json container) {
    if (!admitCaptured()) return false;
    json* top = capture_.back();
    if (top->is_object()) {
      json& child = (*top)[captureKey_];
      child = std::move(container);
      capture_.push_back(&child);
    } else {
      top->push_back(std::move(container));
      capture_.push_back(&top->back());
    }
    return true;
  }

  // The member path of the value just taken, e.g. "ContactGroups[1].ID".
  std::string path() const {
    std::string out;
    for (const Frame& f : frames_) {
      switch (f.type) {
        case FrameType::kRecord:
          if (f.current != nullptr) {
            if (!out.empty()) out += '.';
            out += f.current->name;
          }
          break;
        case FrameType::kTextList:
        case FrameType::kRecordList:
          out += '[' + std::to_string(f.count - 1) + ']';
          break;
        default:
          break;
      }
    }
    return out;
  }

  void outOfRange(std::string_view literal) {
    problem("the number " + excerpt(literal) + " is out of range");
  }

  void mismatch(const Slot& s, const std::string& found) {
    problem(std::string("expected ") + describe(s.kind) + ", found " + found);
  }

  void problem(const std::string& what) {
    if (mismatch_) return;
    std::string where = path();
    mismatch_ = "cannot read the reply: " +
                (where.empty() ? std::string() : "member \"" + where + "\": ") + what;
  }

  static std::string syntaxMessage(std::size_t position, const std::string& lastToken,
                                   std::string_view what) {
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line
    // 1, column 2: syntax error while parsing value - invalid literal; last
    // read: '...'". Keep the reason; show only a short excerpt of the token.
    std::string_view reason = what;
    if (auto at = reason.find("parse error"); at != std::string_view::npos) {
      reason.remove_prefix(at);
      if (auto colon = reason.find(": "); colon != std::string_view::npos) {
        reason.remove_prefix(colon + 2);
      }
    }
    if (auto last = reason.find("; last read:"); last != std::string_view::npos) {
      reason = reason.substr(0, last);
    }
    std::string out = "cannot read the reply as JSON: " + excerpt(reason, 200) + " at byte " +
                      std::to_string(position);
    if (!lastToken.empty()) out += " (near '" + excerpt(lastToken) + "')";
    return out;
  }

  std::vector<Frame> frames_;
  std::vector<json*> capture_;
  std::string captureKey_;
  int depth_ = 0;
  bool null_ = false;
  const FieldSpec* last_ = nullptr;  // the member field of the value taken last
  size_t elements_ = 0;              // list elements read so far
  std::optional<std::string> mismatch_;
  std::optional<std::string> stop_;
};

constexpr RecordSpec kAnyObject{};

// The fast reader of plain JSON: the replies the service sends (ASCII
// member names and texts without escapes, integers and decimal numbers) are
// read straight into the Reader, with the same events in the same order as
// nlohmann's parser gives, without its lexer's per-character token buffers.
// Whatever it does not handle itself (an escape or a byte beyond ASCII in a
// text, a number nlohmann would read as a float only after an integer
// overflow, a syntax error, a stop of the Reader) makes it give up, and the
// general parser reads the text again from its start. Reading again into the
// same records gives what one read gives: every event assigns (a text, a
// number, a list cleared where it begins), so the events the fast reader
// sent before it gave up are sent again, in the same order, by the parser.
class PlainReader {
 public:
  PlainReader(std::string_view text, Reader& reader) : in_(text), reader_(reader) {}

  // Whether the text was read; false: read it with the general parser.
  bool read(Extent extent) {
    in_.SkipSpace();
    if (!value(0)) return false;
    if (extent == Extent::kFirstValue) return true;
    in_.SkipSpace();
    return in_.AtEnd();
  }

 private:
  // Beyond the Reader's own depth limit, which stops it (and so this reader)
  // first; a bound of its own keeps the recursion bounded regardless.
  static constexpr int kMaxNesting = kMaxDepth + 1;

  // A text without escapes or bytes beyond ASCII (its opening quote next),
  // into `out`.
  bool text(std::string& out) {
    std::string_view view;
    if (!in_.UnescapedString(view)) return false;
    out.assign(view);
    return true;
  }

  // A number as nlohmann reads it: an integer as int64 (negative) or
  // uint64, anything else with strtod.
  bool number() {
    base::PlainNumber n;
    if (!in_.Number(n)) return false;
    if (n.integral) {
      // Up to 18 digits fit either type; longer ones are left to nlohmann,
      // which reads those beyond the range as floats.
      if (!n.exact) return false;
      if (n.negative) return reader_.number_integer(-static_cast<json::number_integer_t>(n.magnitude));
      return reader_.number_unsigned(n.magnitude);
    }
    // nlohmann writes the locale's decimal point into its copy before
    // strtod; only the usual one is handled here.
    if (decimalPoint() != '.') return false;
    scratch_.assign(n.literal);
    char* endptr = nullptr;
    const double v = std::strtod(scratch_.c_str(), &endptr);
    if (endptr != scratch_.c_str() + scratch_.size() || !std::isfinite(v)) return false;
    return reader_.number_float(v, scratch_);
  }

  static char decimalPoint() {
    const std::lconv* loc = std::localeconv();
    return loc == nullptr || loc->decimal_point == nullptr ? '.' : *loc->decimal_point;
  }

  bool value(int nesting) {
    switch (in_.Peek()) {
      case '{': return object(nesting + 1);
      case '[': return array(nesting + 1);
      case '"': return text(scratch_) && reader_.string(scratch_);
      case 't': return in_.Literal("true") && reader_.boolean(true);
      case 'f': return in_.Literal("false") && reader_.boolean(false);
      case 'n': return in_.Literal("null") && reader_.null();
      default: return number();
    }
  }

  bool object(int nesting) {
    if (nesting > kMaxNesting) return false;
    in_.Take('{');
    if (!reader_.start_object(static_cast<std::size_t>(-1))) return false;
    in_.SkipSpace();
    if (in_.Take('}')) return reader_.end_object();
    while (true) {
      if (!text(key_) || !reader_.key(key_)) return false;
      in_.SkipSpace();
      if (!in_.Take(':')) return false;
      in_.SkipSpace();
      if (!value(nesting)) return false;
      in_.SkipSpace();
      if (in_.Take('}')) return reader_.end_object();
      if (!in_.Take(',')) return false;
      in_.SkipSpace();
    }
  }

  bool array(int nesting) {
    if (nesting > kMaxNesting) return false;
    in_.Take('[');
    if (!reader_.start_array(static_cast<std::size_t>(-1))) return false;
    in_.SkipSpace();
    if (in_.Take(']')) return reader_.end_array();
    while (true) {
      if (!value(nesting)) return false;
      in_.SkipSpace();
      if (in_.Take(']')) return reader_.end_array();
      if (!in_.Take(',')) return false;
      in_.SkipSpace();
    }
  }

  base::PlainJsonScanner in_;
  Reader& reader_;
  std::string key_;
  std::string scratch_;
};

// Ill-formed bytes read as U+FFFD: one stray byte in a test's name must not
// make every read of that test fail. Only such replies are copied.
std::string_view repairedText(std::string_view text, std::string& repaired) {
  if (base::IsValidUtf8(text)) return text;
  repaired = base::ReplaceInvalidUtf8(text);
  return repaired;
}

// The parser's events over the strict form of a text (base/json_strict_form.h),
// handed on to a Reader; each number the strict form replaced arrives as its
// own text, beyond the double range (an infinite value).
class StrictFormEvents {
 public:
  StrictFormEvents(Reader& reader, const base::StrictForm& form) : reader_(reader), numbers_(form) {}

  bool null() { return reader_.null(); }
  bool boolean(bool b) { return reader_.boolean(b); }
  bool number_integer(json::number_integer_t v) {
    const base::ReplacedNumber* r = numbers_.Take();
    return r != nullptr ? replaced(*r) : reader_.number_integer(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    const base::ReplacedNumber* r = numbers_.Take();
    return r != nullptr ? replaced(*r) : reader_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const json::string_t& literal) {
    const base::ReplacedNumber* r = numbers_.Take();
    return r != nullptr ? replaced(*r) : reader_.number_float(v, literal);
  }
  bool string(json::string_t& v) { return reader_.string(v); }
  bool binary(json::binary_t& v) { return reader_.binary(v); }
  bool start_object(std::size_t n) { return reader_.start_object(n); }
  bool key(json::string_t& k) { return reader_.key(k); }
  bool end_object() { return reader_.end_object(); }
  bool start_array(std::size_t n) { return reader_.start_array(n); }
  bool end_array() { return reader_.end_array(); }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::json::exception& ex) {
    return reader_.parse_error(position, lastToken, ex);
  }

 private:
  bool replaced(const base::ReplacedNumber& number) {
    const double infinity = std::numeric_limits<double>::infinity();
    return reader_.number_float(number.text.front() == '-' ? -infinity : infinity, number.text);
  }

  Reader& reader_;
  base::ReplacedNumberCursor numbers_;
};

// Reads `text` with nlohmann's parser. `lenient`: what the parser refuses in
// valid JSON (lone surrogate escapes, numbers beyond the double range) is
// read too, through the text's strict form: a lone surrogate as U+FFFD, a
// number in its place with its own text.
ReadOutcome readWithParser(std::string_view text, const FieldSpec& root, void* target,
                           Extent extent, bool lenient) {
  Reader reader(root, target);
  try {
    const bool strict = extent == Extent::kWholeBody;
    if (lenient) {
      const base::StrictForm form = base::MakeStrictForm(text);
      StrictFormEvents events(reader, form);
      json::sax_parse(form.text.data(), form.text.data() + form.text.size(), &events,
                      json::input_format_t::json, strict);
    } else {
      json::sax_parse(text.data(), text.data() + text.size(), &reader, json::input_format_t::json,
                      strict);
    }
  } catch (const std::exception& e) {
    reader.stopWith(std::string("cannot read the reply: ") + excerpt(e.what()));
  }
  return std::move(reader).outcome();
}

}  // namespace

ReadOutcome readValue(std::string_view text, const FieldSpec& root, void* target, Extent extent) {
  std::string repaired;
  text = repairedText(text, repaired);
  try {
    Reader reader(root, target);
    if (PlainReader(text, reader).read(extent)) return std::move(reader).outcome();
  } catch (const std::exception&) {
    // Out of memory, most likely; the general read below reports it.
  }
  return readWithParser(text, root, target, extent, /*lenient=*/true);
}

namespace internal {
ReadOutcome ReadValueWithParser(std::string_view text, const FieldSpec& root, void* target,
                                Extent extent) {
  std::string repaired;
  return readWithParser(repairedText(text, repaired), root, target, extent, /*lenient=*/false);
}
}  // namespace internal

bool IsObjectOrNull(std::string_view text) {
  char unused = 0;
  const FieldSpec root{"", Kind::kRecord, nullptr, &kAnyObject};
  return readValue(text, root, &unused, Extent::kWholeBody).status.ok();
}

}  // namespace apiclient::reader
