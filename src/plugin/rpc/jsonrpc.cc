/*
 * Converts requests and replies between their structs and single lines of JSON text. Decoding goes
 * through Parse, which tries a fast reader first and otherwise checks the nesting, brings the line
 * into a strict form and builds the tree. Numbers which that form had to replace are kept in the
 * tree as binary values holding their original text. Encoding goes through JSONText, which writes
 * those texts back unquoted, so such a number keeps its spelling from decoding to encoding. A
 * binary value in a tree therefore always means number text here.
 */
#include "plugin/rpc/jsonrpc.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_strict_form.h"
#include "plugin/rpc/plain_json.h"

namespace mux {
namespace {

using nlohmann::json;

std::string Dump(const json& j) { return JSONText(j); }

// Parsing JSON text yields no binary values of its own, so one can serve as the mark. The search
// is recursive, and its stack use grows with the depth of the tree.
bool HoldsNumberText(const json& j) {
  if (j.is_binary()) return true;
  if (j.is_array() || j.is_object()) {
    for (const json& e : j) {
      if (HoldsNumberText(e)) return true;
    }
  }
  return false;
}

// The compact text of a tree that holds numbers as text: each of those as
// its text, everything else as nlohmann writes it.
void AppendWithNumberTexts(const json& j, std::string& out) {
  if (std::optional<std::string_view> number = NumberText(j)) {
    out.append(*number);
  } else if (j.is_array()) {
    out += '[';
    for (size_t i = 0; i < j.size(); ++i) {
      if (i > 0) out += ',';
      AppendWithNumberTexts(j[i], out);
    }
    out += ']';
  } else if (j.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      if (!first) out += ',';
      first = false;
      // Keys go through the library for quoting and escaping. The replace handler substitutes
      // invalid UTF-8, where the default handler would throw.
      out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
      out += ':';
      AppendWithNumberTexts(value, out);
    }
    out += '}';
  } else {
    out += j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Builds the tree as nlohmann does from a line's strict form, with each
// number that the strict form replaced as a binary value of its text.
class NumberTextBuilder {
 public:
  NumberTextBuilder(json& root, const base::StrictForm& form) : dom_(root, /*allow_exceptions=*/true), numbers_(form) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(json::number_integer_t v) {
    const base::ReplacedNumber* r = numbers_.Take();
    return r != nullptr ? Text(*r) : dom_.number_integer(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    const base::ReplacedNumber* r = numbers_.Take();
    return r != nullptr ? Text(*r) : dom_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    const base::ReplacedNumber* r = numbers_.Take();
    return r != nullptr ? Text(*r) : dom_.number_float(v, s);
  }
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
  bool Text(const base::ReplacedNumber& number) {
    // The DOM builder takes a non-const reference, so the bytes need a named variable.
    json::binary_t bytes(std::vector<std::uint8_t>(number.text.begin(), number.text.end()));
    return dom_.binary(bytes);
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  base::ReplacedNumberCursor numbers_;
};

// True when `text` nests arrays and objects no deeper than `max_depth`.
// Brackets inside strings do not count; whether the text is JSON at all is
// left to the parser.
bool NestedWithin(std::string_view text, size_t max_depth) {
  // With a limit of 1, "[[1]]" is refused at its second bracket. An escaped quote does not end a
  // string, so brackets after it still do not count.
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth around; the parser refuses such
        // text later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// Parses one JSON text no deeper than `max_depth` (checked before the tree
// is built); library exceptions stay here.
base::Result<json> Parse(std::string_view line, size_t max_depth) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Most lines are plain JSON within the depth bound, which the fast reader
  // builds the same tree from; the general parser reads (or refuses) the
  // rest.
  if (std::optional<json> plain = ParsePlainJSON(line, max_depth)) return std::move(*plain);
  // The bound also limits the recursion of the functions here that walk the finished tree.
  if (!NestedWithin(line, max_depth)) {
    return base::Error("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  }
  try {
    const base::StrictForm form = base::MakeStrictForm(line);
    // When no number was replaced, the library's own parser gives the whole tree and no cursor is
    // needed.
    if (form.numbers.empty()) return json::parse(form.text);
    json out;
    NumberTextBuilder builder(out, form);
    // The returned flag can be ignored: the builder was made with exceptions allowed, so a syntax
    // error throws and is caught below.
    json::sax_parse(form.text, &builder);
    return out;
  } catch (const json::exception& e) {
    return base::Error(e.what());
  }
}

// Accepts strings and whole numbers in any of their tree forms: 7 and 7.0 pass, while 1.5, null
// and true do not. Number text is judged by its characters, without conversion to a double.
bool UsableId(const json& id) {
  if (id.is_number_integer() || id.is_string()) return true;
  if (std::optional<std::string_view> text = NumberText(id)) return base::IsWholeNumber(*text);
  if (!id.is_number_float()) return false;
  const double v = id.get<double>();
  return std::isfinite(v) && std::trunc(v) == v;
}

// The error carries the request's id when one was read, and nullopt when the failure came before
// that.
base::Error Bad(std::optional<json> id, std::string text) {
  return base::Error::Of(BadRequest{std::move(id), std::move(text)});
}

}  // namespace

// The view points into the bytes of `j`, so it must not be used after `j` is changed, moved from
// or destroyed.
std::optional<std::string_view> NumberText(const json& j) {
  if (!j.is_binary()) return std::nullopt;
  const json::binary_t& bytes = j.get_binary();
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string JSONText(const json& j) {
  // The library would write a binary value as an object listing its bytes, so only trees without
  // number text may take this direct path.
  if (!HoldsNumberText(j)) return j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  AppendWithNumberTexts(j, out);
  return out;
}

// The parameter is wrapped in a one-element array even when it is null. Method "Add" with
// parameter 5 and id 7 gives {"method":"Add","params":[5],"id":7} and a newline. Newlines inside
// strings are escaped by the dump, so they do not split the line.
std::string EncodeRequest(const Request& request) {
  return "{\"method\":" + Dump(request.method) + ",\"params\":[" + Dump(request.param) +
         "],\"id\":" + Dump(request.id) + "}\n";
}

// An error takes precedence: the result is then written as null, whatever reply.result holds.
std::string EncodeReply(const Reply& reply) {
  std::string out = "{\"id\":" + Dump(reply.id) + ",\"result\":";
  out += reply.error ? "null" : Dump(reply.result);
  out += ",\"error\":";
  out += reply.error ? Dump(*reply.error) : "null";
  out += "}\n";
  return out;
}

// Gives the same layout as EncodeReply without an error, but inserts `result` unchecked and
// unescaped. It must already be one complete JSON value without raw newlines, or the line is
// broken for its reader.
std::string EncodeReplyText(const json& id, std::string_view result) {
  const std::string id_text = Dump(id);
  constexpr std::string_view kHead = "{\"id\":";
  constexpr std::string_view kResult = ",\"result\":";
  constexpr std::string_view kTail = ",\"error\":null}\n";
  std::string out;
  out.reserve(kHead.size() + id_text.size() + kResult.size() + result.size() + kTail.size());
  out.append(kHead).append(id_text).append(kResult).append(result).append(kTail);
  return out;
}

// The members are moved out of the parsed tree, never copied: a copy of a
// JSON tree is recursive.
base::Result<Request> DecodeRequest(std::string_view line, size_t max_depth) {
  base::Result<json> parsed = Parse(line, max_depth);
  if (!parsed.ok()) return Bad(std::nullopt, "invalid request: " + parsed.error().message());
  json& j = *parsed;
  if (!j.is_object()) return Bad(std::nullopt, "invalid request: not a JSON object");
  // The id is read before the other members so that later errors can name the request they belong
  // to.
  auto id_it = j.find("id");
  if (id_it == j.end() || !UsableId(*id_it)) {
    return Bad(std::nullopt, "invalid request: no number or text under \"id\"");
  }
  Request request;
  request.id = std::move(*id_it);
  auto method = j.find("method");
  if (method == j.end() || !method->is_string()) {
    return Bad(request.id, "invalid request: no text under \"method\"");
  }
  // get_ref gives access to the string inside the tree, so it can be moved out; get would return a
  // copy.
  request.method = std::move(method->get_ref<std::string&>());
  auto params = j.find("params");
  // A missing or null "params" and an empty array all leave request.param as constructed. [5]
  // gives 5, and [1,2] is refused.
  if (params != j.end() && !params->is_null()) {
    if (!params->is_array() || params->size() > 1) {
      return Bad(request.id, "invalid request: \"params\" must be an array of one argument");
    }
    if (!params->empty()) request.param = std::move((*params)[0]);
  }
  return request;
}

base::Result<Reply> DecodeReply(std::string_view line, size_t max_depth) {
  base::Result<json> parsed = Parse(line, max_depth);
  if (!parsed.ok()) return base::Error("invalid reply: " + parsed.error().message());
  json& j = *parsed;
  if (!j.is_object()) return base::Error("invalid reply: not a JSON object");
  auto id = j.find("id");
  if (id == j.end() || !UsableId(*id)) {
    return base::Error("invalid reply: no number or text under \"id\"");
  }
  Reply reply;
  reply.id = std::move(*id);
  if (auto result = j.find("result"); result != j.end()) reply.result = std::move(*result);
  // A non-null error overrides any result: {"id":1,"result":5,"error":"x"} decodes to the error
  // "x" and a null result. An error that is not a string is kept as its JSON text, so {"code":3}
  // stays readable.
  if (auto error = j.find("error"); error != j.end() && !error->is_null()) {
    reply.error = error->is_string() ? error->get<std::string>() : Dump(*error);
    reply.result = nullptr;
  }
  return reply;
}

}  // namespace mux
