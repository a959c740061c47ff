// Provider declarations as plain data: attribute specs, resource and provider
// definitions, the string set and the view through which operations read and
// write an object's attributes. The framework (in plugin/) reads these
// declarations and answers the host protocol from them; nothing here knows the
// protocol.
//
// Thread safety: definitions are immutable after construction and safe to
// share; a `ResourceView` belongs to one call.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace statuscake {

// A set of distinct strings keyed by a CRC-32 hash code. Elements whose hash
// codes are equal are one element: the one already there stays.
class StringSet {
 public:
  StringSet() = default;
  StringSet(std::initializer_list<std::string> elements);
  explicit StringSet(const std::vector<std::string>& elements);

  // The hash code of `s`: CRC-32 (IEEE, zlib) of its bytes taken as signed
  // 32-bit, then its absolute value; -2147483648 gives 0.
  static int32_t HashCode(std::string_view s);

  // Adds `s` unless an element with its hash code is present.
  void Add(std::string s);
  size_t size() const { return by_hash_.size(); }
  bool empty() const { return by_hash_.empty(); }

  // The elements in ascending order of the decimal text of their hash codes
  // (compared as text, not as numbers).
  std::vector<std::string> List() const;

  bool operator==(const StringSet& other) const { return by_hash_ == other.by_hash_; }

 private:
  std::map<int32_t, std::string> by_hash_;
};

// The value types an attribute can declare.
enum class ValueType { Bool, Int, Float, String, StringSet };
// Required and optional attributes may be configured; computed ones are set
// only by operations.
enum class Mode { Required, Optional, Computed };

// A value as operations see it. A set attribute reads as a StringSet; a list
// of strings is accepted when writing one and becomes the set of its elements.
using Value = std::variant<bool, int32_t, double, std::string, StringSet, std::vector<std::string>>;

// The zero value of a type: false, 0, 0.0, "", the empty set.
Value ZeroValue(ValueType type);

// One attribute's declaration.
struct AttributeSpec {
  ValueType type = ValueType::String;
  Mode mode = Mode::Optional;
  std::optional<Value> default_value;
  std::string default_env;  // variable giving the default when set and non-empty; "" = none
  std::string description;
  std::vector<std::string> conflicts_with;
  std::string deprecated;  // deprecation message; "" = not deprecated
  bool sensitive = false;
  // A set's elements are told apart by StringSet::HashCode, the one element
  // hash there is.
};

// The accessor every operation works through.
class ResourceView {
 public:
  virtual ~ResourceView() = default;
  // The attribute's value in its declared type; null or unknown read as the
  // type's zero value.
  virtual Value value(std::string_view name) const = 0;
  // The value, and whether it is present, known and not the zero value.
  virtual std::pair<Value, bool> valueIfSet(std::string_view name) const = 0;
  // Records `v` as the attribute's new value; fails when `v` cannot be taken
  // as the declared type (a list of strings is taken for a set).
  virtual base::Status setValue(std::string_view name, Value v) = 0;
  // The instance identifier; empty for an instance not yet created.
  virtual std::string identifier() const = 0;
  // Sets the identifier; the empty text marks the object as gone.
  virtual void setIdentifier(std::string id) = 0;
};

// What configure produces and every operation receives: the provider's
// configured client, type-erased so the framework stays generic.
using Meta = std::any;

using Operation = std::function<base::Status(ResourceView& d, const Meta& meta)>;

// One resource type.
struct ResourceDefinition {
  std::map<std::string, AttributeSpec> schema;  // attribute name to spec
  int64_t schema_version = 0;
  Operation create;
  Operation read;
  Operation update;
  Operation del;  // delete
  // The importer: it runs on a view of an object whose attributes are all
  // null and whose identifier is the one the user named, and sets what the
  // imported object holds. Left empty, the type cannot be imported.
  Operation import;
};

// The pass-through importer: the named identifier becomes the instance
// identifier, nothing else is set. Does not fail.
base::Status ImportPassthrough(ResourceView& d, const Meta& meta);

// The provider.
struct ProviderDefinition {
  std::map<std::string, AttributeSpec> schema;  // configuration attributes
  std::map<std::string, ResourceDefinition> resources;
  std::map<std::string, ResourceDefinition> data_sources;  // none here
  std::function<base::Result<Meta>(ResourceView& d)> configure;
};

}  // namespace statuscake
