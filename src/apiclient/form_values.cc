// FormValues and its URL form encoding.
#include "apiclient/client.h"

namespace apiclient {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void escapeInto(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

}  // namespace

void FormValues::Set(const std::string& key, std::string value) {
  std::vector<std::string>& values = entries_[key];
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
  std::string out;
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
