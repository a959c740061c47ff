/*
 * Converts between the framework's typed values and messages and the JSON records of the calls:
 * states, differences, schemas and diagnostics. States and differences pass through the flat form,
 * which FlattenObject and AppendFlat write and DecodeFlatState reads back against the resource
 * type. DiffEntries is the one source of a difference for two writers, DiffRecord for a JSON tree
 * and AppendDiffRecordText for text; PlannedFromDiff applies such a difference to the prior state
 * again. The functions keep no state between calls.
 */
#include "plugin/netrpc/records.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/quote.h"
#include "plugin/codec/state.h"
#include "plugin/codec/type_json.h"

namespace plugin::netrpc {
namespace {

using nlohmann::json;

// The flat key that holds the id: StateFromRecord writes it and StateToRecord looks it up, so both
// must use the same one.
const std::string kIdKey = "id";

// The member `name` of `object` as a bool; absent or null is false.
base::Result<bool> FlagMember(const json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return false;
  // A member of another type is an error rather than false; `where` opens the message so that it
  // names the record or the attribute at fault.
  if (!it->is_boolean()) return base::Error(where + ": \"" + name + "\" must be true or false");
  return it->get<bool>();
}

// The member `name` of `object` as text; absent or null is "".
base::Result<std::string> TextMember(const json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Error(where + ": \"" + name + "\" must be a string");
  return it->get<std::string>();
}

// Compares whole attribute names, not flat keys: with "tags" in `names`, both "tags.#" and
// "tags.1" get the flag, because DiffEntries asks once per attribute.
bool RequiresNew(const std::string& attribute, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (n == attribute) return true;
  }
  return false;
}

// One entry of a difference; its members are written in the map's own
// (ascending) order, each at the end.
json AttributeDiff(const std::string& old_text, const std::string& new_text, bool computed, bool removed,
                   bool requires_new) {
  json out(json::value_t::object);
  json::object_t& o = out.get_ref<json::object_t&>();
  // The hint at the end is cheap only while the names ascend, so a new member belongs at its place
  // in that order, and in AppendDiffRecordText as well.
  o.emplace_hint(o.end(), "computed", computed);
  o.emplace_hint(o.end(), "new", new_text);
  o.emplace_hint(o.end(), "old", old_text);
  o.emplace_hint(o.end(), "removed", removed);
  o.emplace_hint(o.end(), "requires_new", requires_new);
  return out;
}

// Declared ahead because blocks and nested blocks call each other, one level of recursion per
// level of nesting in the schema.
json BlockRecord(const gnplugin5::Schema::Block& block);

json NestedBlockRecord(const gnplugin5::Schema::NestedBlock& nb) {
  return {{"type_name", nb.type_name()},
          {"nesting", gnplugin5::Schema::NestedBlock::NestingMode_Name(nb.nesting())},
          {"min_items", nb.min_items()},
          {"max_items", nb.max_items()},
          {"block", BlockRecord(nb.block())}};
}

json BlockRecord(const gnplugin5::Schema::Block& block) {
  json attrs = json::array();
  for (const gnplugin5::Schema::Attribute& a : block.attributes()) {
    // The type arrives as JSON text and goes into the record as a JSON value, not as a quoted
    // string. Parsing without exceptions yields a discarded value for text that is not JSON; the
    // text itself then stands in as a string.
    json type = json::parse(a.type(), nullptr, /*allow_exceptions=*/false);
    if (type.is_discarded()) type = a.type();
    attrs.push_back({{"name", a.name()},
                     {"type", std::move(type)},
                     {"description", a.description()},
                     {"required", a.required()},
                     {"optional", a.optional()},
                     {"computed", a.computed()},
                     {"sensitive", a.sensitive()}});
  }
  json nested = json::array();
  for (const gnplugin5::Schema::NestedBlock& nb : block.block_types()) nested.push_back(NestedBlockRecord(nb));
  return {{"version", block.version()}, {"attributes", std::move(attrs)}, {"block_types", std::move(nested)}};
}

// Attribute names and string keys both become JSON strings, integer keys become numbers: the first
// element of "rule" and its "port" give ["rule", 0, "port"].
json PathRecord(const gnplugin5::AttributePath& path) {
  json steps = json::array();
  for (const auto& step : path.steps()) {
    if (step.has_attribute_name()) {
      steps.push_back(step.attribute_name());
    } else if (step.has_element_key_string()) {
      steps.push_back(step.element_key_string());
    } else {
      steps.push_back(step.element_key_int());
    }
  }
  return steps;
}

}  // namespace

// A null record is a null state, while an object without "attributes" and "id" still decodes, from
// an empty flat map. The first member of a wrong type ends the call with an error before anything
// is decoded.
base::Result<HostValue> StateFromRecord(const json& record, const HostType& type) {
  if (record.is_null()) return HostValue::Null(type);
  if (!record.is_object()) return base::Error("state: a JSON object or null is required");
  FlatState flat;
  if (auto attrs = record.find("attributes"); attrs != record.end() && !attrs->is_null()) {
    if (!attrs->is_object()) return base::Error("state: \"attributes\" must be a JSON object");
    // The members come in ascending order of name, the map's own order:
    // each goes in at the end.
    for (const auto& [key, value] : attrs->items()) {
      if (!value.is_string()) return base::Error("state: attribute " + QuoteText(key) + " must be a string");
      flat.emplace_hint(flat.end(), key, value.get_ref<const std::string&>());
    }
  }
  if (auto id = record.find("id"); id != record.end() && !id->is_null()) {
    if (!id->is_string()) return base::Error("state: \"id\" must be a string");
    // Runs after the attributes are in, so the record's own "id" replaces an "id" entry among
    // them; an absent or null one leaves that entry as it is.
    flat[kIdKey] = id->get<std::string>();
  }
  return DecodeFlatState(flat, type);
}

base::Result<json> StateToRecord(const HostValue& state) {
  if (state.IsNull()) return json(nullptr);
  ASSIGN_OR_RETURN(FlatState flat, FlattenObject(state));
  auto id = flat.find(kIdKey);
  // Copied, not moved: the id stays among the attributes too, and `flat` is moved into the record
  // below. A state without an id entry, such as one whose id is null, gives "".
  std::string id_text = id == flat.end() ? std::string() : id->second;
  return json{{"id", std::move(id_text)}, {"attributes", std::move(flat)}};
}

namespace {

// One entry of a difference.
struct DiffEntry {
  // The full flat key, such as "tags.0", not just the attribute's name.
  std::string key;
  std::string old_text;
  std::string new_text;
  // Set when the new value is unknown; new_text is then empty and the flag alone carries that.
  bool computed = false;
  bool removed = false;
  bool requires_new = false;
};

// The flat entries of one attribute's value: in a map for the record, as
// sorted entries for the text (the same keys and texts).
base::Status FlattenInto(const std::string& key, const HostValue& value, FlatState& out) {
  // The buffers are used again for each attribute, so what the one before left must go first;
  // AppendFlat only adds.
  out.clear();
  return AppendFlat(key, value, out);
}
base::Status FlattenInto(const std::string& key, const HostValue& value, FlatEntries& out) {
  return FlattenAttribute(key, value, out);
}
// A map has no capacity to set aside; the empty overload lets DiffEntries treat both containers
// alike.
void Reserve(FlatState& /*flat*/) {}
void Reserve(FlatEntries& flat) { flat.reserve(8); }

// The entries of the difference from `prior` to `planned` (a known object),
// in no particular order across attributes, with the flat entries of each
// changed attribute held in a `Flat`.
template <typename Flat>
base::Result<std::vector<DiffEntry>> DiffEntries(const HostValue& prior, const HostValue& planned,
                                                 const std::vector<std::string>& requires_new) {
  std::vector<DiffEntry> out;
  out.reserve(8);
  const auto& names = planned.type().attributes();
  Flat before, after;
  Reserve(before);
  Reserve(after);
  HostValue null_before;
  for (size_t i = 0; i < names.size(); ++i) {
    const HostValue& after_value = planned.Elements()[i];
    const HostValue* before_value = &null_before;
    if (prior.IsKnown()) {
      // Elements are matched by position, so a known `prior` must be of the same object type as
      // `planned`.
      before_value = &prior.Elements()[i];
    } else {
      // Without a known prior state each attribute starts from null, which has no flat entries. On
      // a create, name = "web" thus gives one entry with old "" and new "web".
      null_before = HostValue::Null(names[i].type);
    }
    // Only an attribute whose value changed can have entries that differ;
    // the others are not written out at all.
    if (*before_value == after_value) continue;
    RETURN_IF_ERROR(FlattenInto(names[i].name, *before_value, before));
    RETURN_IF_ERROR(FlattenInto(names[i].name, after_value, after));
    const bool needs_new = RequiresNew(names[i].name, requires_new);
    auto changed = [&](std::string key, std::string old_text, std::string new_text) {
      // The marker is turned into the flag here, before the entry is stored, so neither writer
      // puts the marker into "new".
      const bool computed = new_text == kUnknownMarker;
      if (computed) new_text.clear();
      out.push_back({std::move(key), std::move(old_text), std::move(new_text), computed, false, needs_new});
    };
    // Both in ascending order of key: one pass over their union.
    auto b = before.begin();
    auto a = after.begin();
    // For a list going from ["a"] to ["a", "b"], "tags.#" changes from "1" to "2", "tags.0" is
    // equal and gives no entry, and "tags.1" exists only after, so it is added with old "". The
    // texts may be moved out because each entry is passed once and the buffers are cleared before
    // their next use.
    while (b != before.end() || a != after.end()) {
      if (a == after.end() || (b != before.end() && b->first < a->first)) {
        // The key exists only before: it is marked removed, which tells it apart from a text that
        // became empty. Setting name from "web" to null ends here, with old "web".
        out.push_back({std::move(b->first), std::move(b->second), std::string(), false, true, needs_new});
        ++b;
      } else if (b == before.end() || a->first < b->first) {
        changed(std::move(a->first), std::string(), std::move(a->second));
        ++a;
      } else {
        if (b->second != a->second) changed(std::move(a->first), std::move(b->second), std::move(a->second));
        ++a;
        ++b;
      }
    }
  }
  return out;
}

// Text as the line writer (jsonrpc.cc) writes it: the general writer's
// form, written here for plain ASCII, by the writer itself otherwise (it
// replaces invalid UTF-8).
void AppendJSONText(std::string& out, std::string_view text) {
  // The fallback builds a temporary JSON string for each text, a cost that plain ASCII avoids.
  if (!IsASCII(text)) {
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  base::AppendDumpJsonString(out, text);
}

const char* Flag(bool b) { return b ? "true" : "false"; }

}  // namespace

base::Result<json> DiffRecord(const HostValue& prior, const HostValue& planned,
                              const std::vector<std::string>& requires_new) {
  json attrs = json::object();
  // A null plan means the resource goes away: the attributes stay empty and `prior` is not looked
  // at.
  if (planned.IsNull()) return json{{"destroy", true}, {"attributes", std::move(attrs)}};
  ASSIGN_OR_RETURN(std::vector<DiffEntry> entries, DiffEntries<FlatState>(prior, planned, requires_new));
  json::object_t& members = attrs.get_ref<json::object_t&>();
  for (DiffEntry& e : entries) {
    // The entries come unsorted across attributes; the object's own map puts them in order.
    members.insert_or_assign(std::move(e.key),
                             AttributeDiff(e.old_text, e.new_text, e.computed, e.removed, e.requires_new));
  }
  return json{{"destroy", false}, {"attributes", std::move(attrs)}};
}

// Appends the same record that DiffRecord builds, written without a tree. The members and their
// order are spelled out by hand, so a change to AttributeDiff or DiffRecord must be made here too.
// On failure `out` is left as it was, because the entries are computed before the first append.
base::Status AppendDiffRecordText(const HostValue& prior, const HostValue& planned,
                                  const std::vector<std::string>& requires_new, std::string& out) {
  if (planned.IsNull()) {
    out += R"({"attributes":{},"destroy":true})";
    return base::Status::Ok();
  }
  ASSIGN_OR_RETURN(std::vector<DiffEntry> entries, DiffEntries<FlatEntries>(prior, planned, requires_new));
  // The writer's order: members by name (each key comes once).
  std::sort(entries.begin(), entries.end(), [](const DiffEntry& x, const DiffEntry& y) { return x.key < y.key; });
  out += R"({"attributes":{)";
  for (size_t i = 0; i < entries.size(); ++i) {
    const DiffEntry& e = entries[i];
    if (i > 0) out += ',';
    AppendJSONText(out, e.key);
    out += R"(:{"computed":)";
    out += Flag(e.computed);
    out += R"(,"new":)";
    AppendJSONText(out, e.new_text);
    out += R"(,"old":)";
    AppendJSONText(out, e.old_text);
    out += R"(,"removed":)";
    out += Flag(e.removed);
    out += R"(,"requires_new":)";
    out += Flag(e.requires_new);
    out += '}';
  }
  out += R"(},"destroy":false})";
  return base::Status::Ok();
}

// Starts from the flat prior state and changes only the keys that the difference names; the others
// keep their prior text. A null difference therefore gives the prior state, decoded again as
// `type`. "old" and "requires_new" are not read.
base::Result<HostValue> PlannedFromDiff(const HostValue& prior, const json& diff, const HostType& type) {
  ASSIGN_OR_RETURN(FlatState flat, FlattenObject(prior));
  if (!diff.is_null()) {
    if (!diff.is_object()) return base::Error("difference: a JSON object or null is required");
    ASSIGN_OR_RETURN(bool destroy, FlagMember(diff, "destroy", "difference"));
    // A destroy wins over whatever "attributes" holds, which is not even checked then.
    if (destroy) return HostValue::Null(type);
    auto attrs = diff.find("attributes");
    if (attrs != diff.end() && !attrs->is_null()) {
      if (!attrs->is_object()) return base::Error("difference: \"attributes\" must be a JSON object");
      for (const auto& [key, change] : attrs->items()) {
        const std::string where = "difference of " + QuoteText(key);
        if (!change.is_object()) return base::Error(where + ": a JSON object is required");
        ASSIGN_OR_RETURN(bool removed, FlagMember(change, "removed", where));
        ASSIGN_OR_RETURN(bool computed, FlagMember(change, "computed", where));
        ASSIGN_OR_RETURN(std::string new_text, TextMember(change, "new", where));
        // "removed" is tested first, so it outranks "computed", and both outrank "new". An entry
        // with none of the three sets the key to "", which is not the same as erasing it.
        if (removed) {
          flat.erase(key);
        } else if (computed) {
          // The reverse of what DiffEntries does: the flag becomes the marker again, which the
          // flat form uses for an unknown value.
          flat[key] = kUnknownMarker;
        } else {
          flat[key] = std::move(new_text);
        }
      }
    }
  }
  return DecodeFlatState(flat, type);
}

json SchemaRecord(const gnplugin5::Schema& schema) {
  return {{"version", schema.version()}, {"block", BlockRecord(schema.block())}};
}

// Summary "Invalid port" with detail "must be positive" gives "Invalid port: must be positive";
// without a detail there is no trailing colon.
std::string DiagnosticText(const gnplugin5::Diagnostic& d) {
  if (d.detail().empty()) return d.summary();
  return d.summary() + ": " + d.detail();
}

json ErrorRecord(const std::string& text) { return {{"message", text}}; }

namespace {

// A template because the two public overloads take different list types. Warnings are skipped, and
// several errors become one message with a line each; a list without errors gives JSON null, not
// an empty record.
template <typename List>
json ErrorRecordOfList(const List& diags) {
  std::string text;
  for (const gnplugin5::Diagnostic& d : diags) {
    if (d.severity() != gnplugin5::Diagnostic::ERROR) continue;
    if (!text.empty()) text += "\n";
    text += DiagnosticText(d);
  }
  if (text.empty()) return nullptr;
  return ErrorRecord(text);
}

}  // namespace

json ErrorRecordOf(const DiagnosticList& diags) { return ErrorRecordOfList(diags); }

json ErrorRecordOf(const Diagnostics& diags) { return ErrorRecordOfList(diags); }

// Unlike ErrorRecordOf, this keeps one record per diagnostic and reports warnings too. Warnings
// are plain strings and errors are objects, and a severity other than WARNING counts as an error.
json ValidationRecordOf(const DiagnosticList& diags) {
  json warnings = json::array();
  json errors = json::array();
  for (const gnplugin5::Diagnostic& d : diags) {
    if (d.severity() == gnplugin5::Diagnostic::WARNING) {
      warnings.push_back(DiagnosticText(d));
      continue;
    }
    json e = ErrorRecord(DiagnosticText(d));
    // "path" is present only when the diagnostic points at an attribute; a path without steps is
    // left out rather than written as an empty array.
    if (d.has_attribute() && d.attribute().steps_size() > 0) e["path"] = PathRecord(d.attribute());
    errors.push_back(std::move(e));
  }
  return {{"warnings", std::move(warnings)}, {"errors", std::move(errors)}};
}

}  // namespace plugin::netrpc
