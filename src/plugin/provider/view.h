// HostResourceView: the ResourceView that every operation of the provider
// works through, over one object value of a resource's (or the provider
// configuration's) object type and the attribute table that declares it.
//
// Reading. An attribute that is null or unknown reads as the zero value of its
// declared type (false, 0, 0.0, "", the empty StringSet). Otherwise:
// - bool: the value;
// - int: a number as a signed 32-bit integer; a fraction is cut toward zero
//   and a number beyond the 32-bit range saturates at INT32_MIN or INT32_MAX
//   (so an over-large value never wraps into an unrelated one; apply
//   refuses such a value before an operation reads it);
// - float: the nearest double;
// - string: the text;
// - set of strings: the known, non-null string elements as a StringSet.
// With Options::env_defaults, a null attribute whose default-from-environment
// variable is set and not empty reads as that variable's value converted to
// the attribute's type (zero when it does not convert); this is how the
// configure operation sees the provider configuration.
//
// Writing. setValue checks the value against the declared type: bool for
// bool, int32_t for int, double (not NaN) for float, std::string (valid UTF-8;
// stored in NFC) for string, and a StringSet or a list of strings for a set
// (the list becomes the set of its elements, keyed by the attribute's element
// hash). Any other alternative, or a name the table does not declare, is an
// error and changes nothing. A written value is what later reads return.
//
// Result. Content() is the object afterwards: written attributes have their
// written values; attributes that were unknown and not written become null;
// all others keep the values the view read. When the object type has "id",
// it holds the identifier: the value read, or the text given to
// setIdentifier (the empty text included), an unknown id not set becoming
// null.
//
// Thread safety: one call only.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "plugin/codec/value.h"
#include "plugin/definition/definition.h"

namespace plugin {

using AttributeTable = std::map<std::string, statuscake::AttributeSpec>;

// The name of the instance identifier attribute.
inline constexpr std::string_view kIdAttribute = "id";

class HostResourceView final : public statuscake::ResourceView {
 public:
  struct Options {
    // Null attributes read as their non-empty default from the environment.
    bool env_defaults = false;
  };

  // `table` must outlive the view. `object` should be a value of `type` (an
  // object type); a null or unknown object, or a value of another type, reads
  // as an object whose attributes are all null.
  HostResourceView(const AttributeTable& table, HostType type, HostValue object);
  HostResourceView(const AttributeTable& table, HostType type, HostValue object,
                   Options options);
  HostResourceView(const HostResourceView&) = delete;
  HostResourceView& operator=(const HostResourceView&) = delete;

  statuscake::Value value(std::string_view name) const override;
  std::pair<statuscake::Value, bool> valueIfSet(std::string_view name) const override;
  base::Status setValue(std::string_view name, statuscake::Value v) override;
  std::string identifier() const override;
  void setIdentifier(std::string id) override;

  // The object after the operation (see the rules above).
  HostValue Content() const;

  // Whether the operation wrote the attribute (setValue, or setIdentifier for
  // "id").
  bool Written(std::string_view name) const;

 private:
  // Attribute `name`: its entry in the table (nullptr when it has none) and
  // its position in the object type (-1 when the type has no such attribute).
  struct Found {
    const statuscake::AttributeSpec* spec;
    ptrdiff_t index;
  };
  Found Find(std::string_view name) const;

  // The current value of the attribute at `index` (written, else read), or
  // nullptr for -1.
  const HostValue* Current(ptrdiff_t index) const;

  const AttributeTable& table_;
  HostType type_;
  HostValue object_;  // known object of type_, possibly all-null
  Options options_;
  // What setValue wrote, by the attribute's position in type_.
  std::vector<std::optional<HostValue>> written_;
  // The table's entry for each attribute of type_ (nullptr: none).
  std::vector<const statuscake::AttributeSpec*> specs_;
  bool id_written_ = false;
  std::string id_;
};

// The value `v` read as an attribute of `spec` (the reading rules above, for a
// known, null or unknown value).
statuscake::Value ReadAttribute(const statuscake::AttributeSpec& spec, const HostValue& v);

// `v` as a value of `spec`'s host type, checked by the writing rules above.
base::Result<HostValue> AttributeValue(const statuscake::AttributeSpec& spec,
                                       statuscake::Value v);

// Whether `v` equals the zero value of `spec`'s type.
bool IsZeroValue(const statuscake::AttributeSpec& spec, const statuscake::Value& v);

}  // namespace plugin
