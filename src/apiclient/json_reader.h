// Reads JSON replies straight into records described by member tables.
//
// One streaming pass of nlohmann's SAX parser fills the records (of the
// text's strict form, base/json_strict_form.h, so that the valid JSON it
// refuses is read too); no document tree is built, except for members
// declared as "any JSON value", which are kept as nlohmann::json. The rules:
// - a member is matched to the field of the same name, exactly or, failing
//   that, without regard to ASCII letter case; members with no field are
//   skipped; a member that appears twice is read twice (the last one wins);
// - null leaves a field as it is (lists are emptied, an "any" field becomes
//   null); a top-level null is reported in `ReadOutcome::null`;
// - kInt32 takes integral JSON numbers in the signed 32-bit range only;
//   kQuotedInt32 takes only a JSON string holding a decimal integer;
// - a value of the wrong JSON type leaves its field as it is and the read
//   goes on; the read's error is the first such mismatch, naming the member;
// - bytes that are not well-formed UTF-8 read as U+FFFD, each byte that
//   begins no valid sequence one replacement character, and so does a \u
//   escape of a surrogate that is not half of a pair ("\ud83d" alone);
// - a number beyond the double range (1e400, a 400-digit integer) is valid
//   JSON: in a member with no field it is skipped like any other value; a
//   field cannot hold it (kInt32, kFloat64, nor kAny, whose nlohmann::json
//   has no such number) and reports it as a mismatch;
// - a syntax error, containers nested deeper than kMaxDepth, or a list (or
//   a container kept as JSON) beyond kMaxListElements elements, or all of
//   them beyond kMaxElements together, stops the read (`ReadOutcome::stopped`); what was filled is then to be
//   discarded.
// The parser itself keeps its nesting on the heap, and so does the reader, so
// no input can exhaust the stack; the depth limit also bounds the values kept
// as nlohmann::json, whose copy and dump are recursive.
//
// Thread safety: the tables are immutable; every read has its own state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace apiclient::reader {

inline constexpr int kMaxDepth = 256;
// The most elements one list of a reply may hold, and all lists of one read
// together. A detail reply names a few node locations and contact groups; a
// list reply a few thousand tests. Without a bound, a 4 MiB reply of short
// elements expands into hundreds of megabytes of records and state values.
inline constexpr size_t kMaxListElements = 10000;
inline constexpr size_t kMaxElements = 100000;

enum class Kind : uint8_t {
  kText,         // std::string from a JSON string
  kBool,         // bool from true or false
  kInt32,        // int32_t from an integral number
  kQuotedInt32,  // int32_t from a string holding a decimal integer
  kFloat64,      // double from any number within the double range
  kTextList,     // std::vector<std::string> from an array of strings
  kRecord,       // a record from an object (`element` describes it)
  kRecordList,   // std::vector<record> from an array of objects
  kAny,          // nlohmann::json, any value as read
};

struct RecordSpec;

// One field: its member name, its kind and where it lives in the record.
struct FieldSpec {
  std::string_view name;
  Kind kind;
  void* (*locate)(void* record) = nullptr;
  const RecordSpec* element = nullptr;  // kRecord, kRecordList
  void* (*append)(void* list) = nullptr;  // kRecordList: adds a zero element
  void (*clear)(void* list) = nullptr;    // kRecordList
};

// The fields of one record type.
struct RecordSpec {
  std::span<const FieldSpec> fields;
};

namespace internal {
template <typename C, typename M>
C classOf(M C::*);
template <typename C, typename M>
M memberOf(M C::*);

template <auto P>
void* locate(void* record) {
  using C = decltype(classOf(P));
  return &(static_cast<C*>(record)->*P);
}

template <typename E>
void* appendZero(void* list) {
  auto* v = static_cast<std::vector<E>*>(list);
  v->emplace_back();
  return &v->back();
}

template <typename E>
void clearList(void* list) {
  static_cast<std::vector<E>*>(list)->clear();
}

template <typename M>
constexpr Kind kindOf() {
  if constexpr (std::is_same_v<M, std::string>) return Kind::kText;
  else if constexpr (std::is_same_v<M, bool>) return Kind::kBool;
  else if constexpr (std::is_same_v<M, int32_t>) return Kind::kInt32;
  else if constexpr (std::is_same_v<M, double>) return Kind::kFloat64;
  else if constexpr (std::is_same_v<M, std::vector<std::string>>) return Kind::kTextList;
  else if constexpr (std::is_same_v<M, nlohmann::json>) return Kind::kAny;
  else static_assert(sizeof(M) == 0, "no JSON kind for this member type");
}
}  // namespace internal

// A field whose kind follows from the member's type (text, bool, int32,
// double, list of texts, nlohmann::json).
template <auto P>
constexpr FieldSpec Field(std::string_view name) {
  using M = decltype(internal::memberOf(P));
  return FieldSpec{name, internal::kindOf<M>(), &internal::locate<P>};
}

// An int32_t field that JSON carries as a quoted number.
template <auto P>
constexpr FieldSpec QuotedNumber(std::string_view name) {
  static_assert(std::is_same_v<decltype(internal::memberOf(P)), int32_t>);
  return FieldSpec{name, Kind::kQuotedInt32, &internal::locate<P>};
}

// A std::vector<E> field read from an array of objects shaped by `spec`.
template <auto P>
constexpr FieldSpec Records(std::string_view name, const RecordSpec& spec) {
  using E = typename decltype(internal::memberOf(P))::value_type;
  return FieldSpec{name,     Kind::kRecordList,           &internal::locate<P>,
                   &spec,    &internal::appendZero<E>,    &internal::clearList<E>};
}

enum class Extent {
  kFirstValue,  // read the first JSON value, ignore what follows it
  kWholeBody,   // the whole text must be one JSON value
};

struct ReadOutcome {
  base::Status status;   // the first mismatch, or why the read stopped
  bool stopped = false;  // a syntax error or too deep: discard what was filled
  bool null = false;     // the value read was the literal null
  // The field name of the member whose value was taken last (empty when
  // none); after a stop, that value may have been cut short.
  std::string_view last_member;
};

// Reads `text` into `*target` as the value `root` describes (its name and
// locate are not used). The typed wrappers below are the usual entry points.
ReadOutcome readValue(std::string_view text, const FieldSpec& root, void* target, Extent extent);

namespace internal {
// readValue through nlohmann's parser alone, on the text itself (not its
// strict form: a lone surrogate escape or a number beyond the double range
// stops this read with the parser's error). readValue reads plain replies
// (no escapes, ASCII texts) with a faster reader of its own and leaves the
// rest to the parser; tests compare the two with this.
ReadOutcome ReadValueWithParser(std::string_view text, const FieldSpec& root, void* target,
                                Extent extent);
}  // namespace internal

// Reads `text` as one object into `*record`, shaped by `spec`.
template <typename R>
ReadOutcome ReadObject(std::string_view text, const RecordSpec& spec, R* record, Extent extent) {
  const FieldSpec root{"", Kind::kRecord, nullptr, &spec};
  return readValue(text, root, record, extent);
}

// Reads `text` as an array of objects into `*list`.
template <typename R>
ReadOutcome ReadArray(std::string_view text, const RecordSpec& spec, std::vector<R>* list,
                      Extent extent) {
  const FieldSpec root{"",   Kind::kRecordList,        nullptr,
                       &spec, &internal::appendZero<R>, &internal::clearList<R>};
  return readValue(text, root, list, extent);
}

// Whether `text` is, as a whole, a JSON object or the literal null.
bool IsObjectOrNull(std::string_view text);

}  // namespace apiclient::reader
