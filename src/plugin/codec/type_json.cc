// Type JSON. Decoding is driven by the JSON reader's token events (SAX), so
// that the first token that does not fit a type description decides the
// error, before anything later in the input is looked at.

#include "plugin/codec/type_json.h"

#include <exception>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/codec/json_text.h"
#include "plugin/codec/msgpack.h"

namespace plugin {

// ---------------------------------------------------------------------------
// Encoding

namespace {

// Recursive writer behind EncodeTypeJSON. It appends to one shared buffer, so nested types build
// no temporary strings. An object with attributes a (number) and b (list of bool) comes out as
// ["object",{"a":"number","b":["list","bool"]}].
void AppendType(std::string& out, const HostType& t) {
  switch (t.kind()) {
    case TypeKind::kBool:
      out += "\"bool\"";
      return;
    case TypeKind::kNumber:
      out += "\"number\"";
      return;
    case TypeKind::kString:
      out += "\"string\"";
      return;
    case TypeKind::kDynamic:
      out += "\"dynamic\"";
      return;
    case TypeKind::kList:
    case TypeKind::kSet:
    case TypeKind::kMap:
      // The three collection kinds differ only in their name and carry exactly one element type,
      // so they share the recursion and the closing bracket.
      out += t.kind() == TypeKind::kList ? "[\"list\"," : t.kind() == TypeKind::kSet ? "[\"set\"," : "[\"map\",";
      AppendType(out, t.element());
      out += ']';
      return;
    case TypeKind::kObject: {
      out += "[\"object\",{";
      bool first = true;
      // HostType::Object has already sorted the attributes by name and dropped repeats, so walking
      // them in stored order gives ascending, unique keys. Equal types therefore encode to the
      // same text. An object without attributes gives ["object",{}].
      for (const auto& a : t.attributes()) {
        if (!first) out += ',';
        first = false;
        base::AppendRawJsonString(out, a.name);
        out += ':';
        AppendType(out, a.type);
      }
      out += "}]";
      return;
    }
    case TypeKind::kTuple: {
      out += "[\"tuple\",[";
      bool first = true;
      // Positions are written in order, as they are part of the type's identity; an empty tuple
      // gives ["tuple",[]].
      for (const auto& e : t.elements()) {
        if (!first) out += ',';
        first = false;
        AppendType(out, e);
      }
      out += "]]";
      return;
    }
  }
}

}  // namespace

std::string EncodeTypeJSON(const HostType& type) {
  std::string out;
  AppendType(out, type);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

using json = nlohmann::json;

// State machine over the reader's events, with one Frame for each complex type still open. For
// ["list","bool"], start_array pushes a frame, "list" moves it to kArgument, "bool" goes through
// Deliver, which builds the list and moves it to kClose, and end_array pops the frame and delivers
// the list as the result. Each callback that returns false has gone through Fail first, so a
// stopped parse leaves a message in error_.
class TypeReader : public nlohmann::json_sax<json> {
 public:
  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }

  // A string is either a kind name or a primitive type name, and the top frame's state decides
  // which. Kind names count only directly after "[", so ["list","list"] fails with an invalid
  // primitive type name.
  bool string(string_t& s) override {
    if (stack_.empty() && result_) return Fail("unexpected extra data in type description");
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      switch (f.state) {
        case State::kKind:
          if (s == "list") {
            f.kind = TypeKind::kList;
          } else if (s == "set") {
            f.kind = TypeKind::kSet;
          } else if (s == "map") {
            f.kind = TypeKind::kMap;
          } else if (s == "object") {
            f.kind = TypeKind::kObject;
          } else if (s == "tuple") {
            f.kind = TypeKind::kTuple;
          } else {
            return Fail("invalid complex type kind name");
          }
          f.state = State::kArgument;
          return true;
        case State::kClose:
          return Fail("unexpected extra data in type description");
        case State::kArgument:
          if (f.kind == TypeKind::kObject) return Fail(kObjectArgument);
          if (f.kind == TypeKind::kTuple) return Fail(kTupleArgument);
          // The argument of a list, set or map may be a primitive, so it is looked up below, as
          // are attribute types and tuple positions.
          break;
        default:
          break;
      }
    }
    HostType t;
    if (s == "bool") {
      t = HostType::Bool();
    } else if (s == "number") {
      t = HostType::Number();
    } else if (s == "string") {
      t = HostType::String();
    } else if (s == "dynamic") {
      t = HostType::Dynamic();
    } else {
      return Fail("invalid primitive type name " + base::QuoteText(s));
    }
    if (stack_.empty()) top_primitive_ = true;
    return Deliver(std::move(t));
  }

  bool start_array(std::size_t) override {
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.state == State::kKind) return Fail("invalid complex type kind name");
      if (f.state == State::kClose) return Fail("unexpected extra data in type description");
      if (f.state == State::kArgument && f.kind == TypeKind::kObject) return Fail(kObjectArgument);
      // A tuple's position array belongs to the frame already open, so no new one is pushed.
      // ["tuple",["bool"]] thus takes one nesting level, while ["list",["list","bool"]] takes two.
      if (f.state == State::kArgument && f.kind == TypeKind::kTuple) {
        f.state = State::kTupleMembers;
        return true;
      }
    }
    if (stack_.size() >= static_cast<size_t>(kMaxNesting)) {
      return Fail("type description nested too deeply");
    }
    stack_.push_back(Frame{});
    return true;
  }

  // Ends either a tuple's position array or a whole complex type. For a tuple it runs twice on the
  // same frame: the first call builds the type and moves to kClose, the second hands it on.
  bool end_array() override {
    if (stack_.empty()) return Fail("invalid type description");
    Frame& f = stack_.back();
    switch (f.state) {
      case State::kKind:
        return Fail("invalid complex type kind name");
      // The kind name came without an argument, as in ["list"]; an empty [] is caught by the case
      // above.
      case State::kArgument:
        return Fail("invalid complex type description");
      case State::kTupleMembers:
        f.made = HostType::Tuple(std::move(f.elements));
        f.state = State::kClose;
        return true;
      case State::kClose: {
        // The type has to leave the frame before pop_back destroys it, and the pop has to come
        // before Deliver, which looks at the top of the stack for the enclosing type.
        HostType t = std::move(f.made);
        stack_.pop_back();
        return Deliver(std::move(t));
      }
      default:
        return Fail("invalid type description");
    }
  }

  bool start_object(std::size_t) override {
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.state == State::kKind) return Fail("invalid complex type kind name");
      if (f.state == State::kClose) return Fail("unexpected extra data in type description");
      // The braces are legal only as the argument of "object". Like a tuple's position array, they
      // reuse the open frame. Anywhere else, at the top level included, an object is an error.
      if (f.state == State::kArgument && f.kind == TypeKind::kObject) {
        f.state = State::kObjectMembers;
        return true;
      }
      if (f.state == State::kArgument && f.kind == TypeKind::kTuple) return Fail(kTupleArgument);
    }
    return Fail("invalid complex type description");
  }

  // The stack cannot be empty here: the parser reports names only inside an object, and
  // start_object accepts one only with a frame open.
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // Attribute names are held in NFC like every other text, so that an
    // object key of a value finds its attribute whichever form it came in.
    base::Result<std::string> name = NormalizeString(k);
    if (!name.ok()) return Fail(name.error().message());
    f.key = std::move(name).value();
    f.state = State::kObjectValue;
    return true;
  }

  bool end_object() override {
    Frame& f = stack_.back();
    // Object() sorts the attributes and keeps the last of equal names. Names that become equal
    // through normalization collapse the same way.
    f.made = HostType::Object(std::move(f.attributes));
    f.state = State::kClose;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // An empty stack with a result means a complete type was read, so the error is about what
    // follows it. The wording depends on the type: "bool" followed by 1 gives the "extraneous
    // data" text, ["list","bool"] followed by 1 the other.
    if (stack_.empty() && result_) {
      return Fail(top_primitive_ ? "extraneous data after type description"
                                 : "unexpected extra data in type description");
    }
    return Fail(JSONReaderText(ex.what()));
  }

  base::Result<HostType> Take() {
    // The error is checked first because trailing input fails only after result_ has been filled.
    // The result is moved out, so call this once, after parsing.
    if (error_) return base::Error(*error_);
    if (!result_) return base::Error("invalid type description");
    return std::move(*result_);
  }

 private:
  static constexpr const char* kObjectArgument = "invalid object type description";
  static constexpr const char* kTupleArgument = "invalid tuple type description";

  enum class State {
    kKind,           // after "[": the kind name
    kArgument,       // after the kind name: the element type, attributes or positions
    kObjectMembers,  // inside the attribute object, before a name or "}"
    kObjectValue,    // after an attribute name: its type
    kTupleMembers,   // inside the position array: a type or "]"
    kClose,          // after the argument: "]"
  };
  // One open complex type. kind is a placeholder until the kind name has been read, and made holds
  // the built type between the end of its argument and the closing "]".
  struct Frame {
    State state = State::kKind;
    TypeKind kind = TypeKind::kDynamic;
    std::string key;
    std::vector<HostType::Attribute> attributes;
    std::vector<HostType> elements;
    HostType made;
  };

  // No type is written as null, a boolean or a number, so this always fails; the state only
  // selects the message. The checks follow the same order as in string() and start_array().
  bool Scalar() {
    if (stack_.empty() && result_) return Fail("unexpected extra data in type description");
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.state == State::kKind) return Fail("invalid complex type kind name");
      if (f.state == State::kClose) return Fail("unexpected extra data in type description");
      if (f.state == State::kArgument && f.kind == TypeKind::kObject) return Fail(kObjectArgument);
      if (f.state == State::kArgument && f.kind == TypeKind::kTuple) return Fail(kTupleArgument);
    }
    return Fail("invalid type description");
  }

  // Hands a finished type to the frame that waits for it.
  bool Deliver(HostType t) {
    if (stack_.empty()) {
      // No frame is waiting, so this is the outermost type.
      result_ = std::move(t);
      return true;
    }
    Frame& f = stack_.back();
    switch (f.state) {
      case State::kArgument:
        f.made = f.kind == TypeKind::kList  ? HostType::List(std::move(t))
                 : f.kind == TypeKind::kSet ? HostType::Set(std::move(t))
                                            : HostType::Map(std::move(t));
        f.state = State::kClose;
        return true;
      case State::kObjectValue:
        // The pending name is consumed here, and the next key() call sets a new one before another
        // type can arrive.
        f.attributes.push_back({std::move(f.key), std::move(t)});
        f.state = State::kObjectMembers;
        return true;
      case State::kTupleMembers:
        f.elements.push_back(std::move(t));
        return true;
      default:
        return Fail("invalid type description");
    }
  }

  bool Fail(std::string message) {
    // The first message wins; false makes the parser stop.
    if (!error_) error_ = std::move(message);
    return false;
  }

  std::vector<Frame> stack_;
  std::optional<HostType> result_;
  std::optional<std::string> error_;
  bool top_primitive_ = false;
};

}  // namespace

base::Result<HostType> DecodeTypeJSON(std::string_view text) {
  TypeReader reader;
  try {
    // The returned flag is not needed, since Take() reads the outcome from the reader. Strict mode
    // makes the parser demand the end of input after the type, which is how trailing data reaches
    // parse_error.
    json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return base::Error(JSONReaderText(e.what()));
  }
  return reader.Take();
}

}  // namespace plugin
