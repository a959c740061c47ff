// Reading a `Value` in the type an attribute declares. The view hands back
// values in their declared types; a value of another alternative means the
// framework and the declarations disagree (a framework bug). Such a read is an
// error the operation returns, so that no zero stands in for the real value in
// what is sent to the service.
//
// Thread safety: the functions are pure; a ValueReader belongs to one call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/result.h"
#include "plugin/definition/definition.h"

namespace statuscake {

// What a value holds, for error texts: "a bool", "an int", "a float",
// "a string", "a set of strings", "a list of strings".
inline std::string_view HoldsText(const Value& v) {
  static constexpr std::string_view kNames[] = {"a bool",  "an int",          "a float",
                                                "a string", "a set of strings", "a list of strings"};
  return kNames[v.index()];
}

inline base::Error NotA(std::string_view wanted, const Value& v) {
  return base::Error("the value is " + std::string(HoldsText(v)) + ", not " + std::string(wanted));
}

inline base::Result<std::string> StringOf(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return NotA("a string", v);
}

inline base::Result<int32_t> IntOf(const Value& v) {
  if (const auto* i = std::get_if<int32_t>(&v)) return *i;
  return NotA("an int", v);
}

inline base::Result<bool> BoolOf(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return NotA("a bool", v);
}

inline base::Result<double> FloatOf(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return NotA("a float", v);
}

// A set value; a list of strings is read as the set of its elements.
inline base::Result<StringSet> SetOf(const Value& v) {
  if (const auto* s = std::get_if<StringSet>(&v)) return *s;
  if (const auto* l = std::get_if<std::vector<std::string>>(&v)) return StringSet(*l);
  return NotA("a set of strings", v);
}

// Reads a view's attributes one after another. A value of the wrong type
// reads as that type's zero value and is recorded; status() gives the first
// such error, naming the attribute, for the operation to return before it
// uses what it read.
class ValueReader {
 public:
  explicit ValueReader(const ResourceView& d) : d_(d) {}
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  std::string String(std::string_view name) { return Take(name, StringOf(d_.value(name))); }
  int32_t Int(std::string_view name) { return Take(name, IntOf(d_.value(name))); }
  bool Bool(std::string_view name) { return Take(name, BoolOf(d_.value(name))); }
  double Float(std::string_view name) { return Take(name, FloatOf(d_.value(name))); }
  StringSet Set(std::string_view name) { return Take(name, SetOf(d_.value(name))); }

  // Puts the attribute's value into `field` when the view reports it set
  // (valueIfSet); returns whether it did. A value of the wrong type leaves
  // `field` as it is.
  bool IfSet(std::string_view name, std::string& field) { return TakeIfSet(name, field, StringOf); }
  bool IfSet(std::string_view name, int32_t& field) { return TakeIfSet(name, field, IntOf); }
  bool IfSet(std::string_view name, bool& field) { return TakeIfSet(name, field, BoolOf); }
  bool IfSet(std::string_view name, double& field) { return TakeIfSet(name, field, FloatOf); }
  bool IfSet(std::string_view name, StringSet& field) { return TakeIfSet(name, field, SetOf); }

  // Ok, or the first wrong-type read.
  base::Status status() const { return status_; }

 private:
  template <typename T>
  T Take(std::string_view name, base::Result<T> r) {
    if (r.ok()) return std::move(r).value();
    Record(name, r.error());
    return T();
  }

  template <typename T, typename Read>
  bool TakeIfSet(std::string_view name, T& field, Read read) {
    auto [v, set] = d_.valueIfSet(name);
    if (!set) return false;
    base::Result<T> r = read(v);
    if (!r.ok()) {
      Record(name, r.error());
      return false;
    }
    field = std::move(r).value();
    return true;
  }

  void Record(std::string_view name, const base::Error& e) {
    if (status_.ok()) status_ = e.WithPrefix("reading attribute " + base::QuoteText(name) + ": ");
  }

  const ResourceView& d_;
  base::Status status_ = base::Status::Ok();
};

}  // namespace statuscake
