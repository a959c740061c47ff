#include "apiclient/redact.h"

#include <algorithm>

#include "apiclient/ascii.h"

namespace apiclient {
namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isSchemeChar(char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The end of a URL in running text.
bool endsURL(char c) {
  return ascii::isSpaceOrControl(c) || c == '"' || c == '\'' || c == '<' || c == '>';
}

// Where the scheme ends ("://" at that position) in `address`, if it begins
// with one; std::string_view::npos otherwise.
size_t schemeEnd(std::string_view address) {
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isLetter(address[0])) return std::string_view::npos;
  for (size_t i = 1; i < sep; ++i) {
    if (!isSchemeChar(address[i])) return std::string_view::npos;
  }
  return sep;
}

}  // namespace

std::string RedactURL(std::string_view address) {
  const size_t scheme = schemeEnd(address);
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(address);
  std::string out(address.substr(0, start));
  out += kRedacted;
  out += address.substr(at);
  return out;
}

std::string RedactURLs(std::string_view text, std::span<const std::string> addresses) {
  std::string known(text);
  for (const std::string& address : addresses) {
    if (address.empty()) continue;
    const std::string redacted = RedactURL(address);
    if (redacted == address) continue;
    for (size_t at = known.find(address); at != std::string::npos;
         at = known.find(address, at + redacted.size())) {
      known.replace(at, address.size(), redacted);
    }
  }

  std::string out;
  out.reserve(known.size());
  size_t done = 0;  // known[0, done) is in `out`
  size_t sep = known.find("://");
  while (sep != std::string::npos) {
    const size_t authority = sep + 3;
    // The scheme: the scheme characters before "://", from the first letter.
    size_t start = sep;
    while (start > done && isSchemeChar(known[start - 1])) --start;
    while (start < sep && !isLetter(known[start])) ++start;
    size_t end = authority;
    while (end < known.size() && !endsURL(known[end])) ++end;
    const size_t at = known.find_last_of('@', end - 1);
    if (start < sep && at != std::string::npos && at >= authority) {
      out.append(known, done, authority - done);
      out += kRedacted;
      done = at;
    }
    // The next URL begins after this one's "://" (and a user information
    // holding "://" is passed over with it).
    sep = known.find("://", std::max(authority, done));
  }
  out.append(known, done, std::string::npos);
  return out;
}

}  // namespace apiclient
