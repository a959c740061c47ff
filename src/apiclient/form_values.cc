// FormValues and its URL form encoding.
#include "apiclient/form_values.h"

namespace apiclient {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void escapeInto(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  while (!s.empty()) {
    // A run of bytes that stand for themselves goes in with one append.
    size_t run = 0;
    while (run < s.size() && unreserved(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data(), run);
    s.remove_prefix(run);
    if (s.empty()) break;
    const auto c = static_cast<unsigned char>(s.front());
    s.remove_prefix(1);
    if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

}  // namespace

void FormValues::Set(std::string_view key, std::string value) {
  // A key beyond the last one goes in at the end without a search.
  auto it = !entries_.empty() && entries_.rbegin()->first < key
                ? entries_.emplace_hint(entries_.end(), std::string(key), std::vector<std::string>())
                : entries_.try_emplace(std::string(key)).first;
  std::vector<std::string>& values = it->second;
  values.clear();
  values.push_back(std::move(value));
}

void FormValues::Add(const std::string& key, std::string value) {
  entries_[key].push_back(std::move(value));
}

std::string FormValues::Get(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.empty()) return std::string();
  return it->second.front();
}

std::string FormValues::Encode() const {
  // Room for every pair unescaped, so that a form of plain values needs a
  // single allocation.
  size_t size = 0;
  for (const auto& [key, values] : entries_) {
    for (const std::string& value : values) size += key.size() + value.size() + 2;
  }
  std::string out;
  out.reserve(size);
  for (const auto& [key, values] : entries_) {
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      escapeInto(out, key);
      out += '=';
      escapeInto(out, value);
    }
  }
  return out;
}

}  // namespace apiclient
