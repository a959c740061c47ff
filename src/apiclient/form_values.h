// The key-to-values form of query strings and form bodies, and its URL
// form encoding.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace apiclient {

// Key to list of values, for query strings and form bodies.
// Thread safety: a plain value.
class FormValues {
 public:
  // Replaces whatever `key` held with the single value `value`.
  void Set(std::string_view key, std::string value);
  // Appends `value` to the values of `key`.
  void Add(const std::string& key, std::string value);
  // The first value of `key`, or the empty text.
  std::string Get(const std::string& key) const;
  const std::map<std::string, std::vector<std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // URL form encoding: keys ascending by bytes; "key=value" pairs joined by
  // "&"; A-Z a-z 0-9 - _ . ~ as themselves, space as "+", every other byte as
  // "%XX" with upper-case hex digits.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> entries_;
};

}  // namespace apiclient
