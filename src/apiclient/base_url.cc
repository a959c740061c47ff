// The base address: the service's constant, or STATUSCAKE_API_URL.
#include <optional>
#include <string>

#include "apiclient/ascii.h"
#include "apiclient/base_url.h"
#include "platform/platform.h"

namespace apiclient {
namespace {

base::Error refused(const std::string& why) {
  return base::Error(std::string(kBaseURLVariable) +
                     " must be an absolute https URL, or an http URL whose host is a loopback "
                     "address (127.0.0.1, ::1, localhost): " +
                     why);
}

// The length cap comes before the arithmetic: five digits give at most 99999, so `v` cannot
// overflow. Leading zeros pass ("00443" is 443); "0" and "65536" fail the range.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

base::Result<std::string> ParseBaseURL(std::string_view value) {
  // Runs first, so the scheme and host quoted in later errors hold no such character.
  for (char c : value) {
    if (ascii::isSpaceOrControl(c)) return refused("it contains a space or control character");
  }
  size_t schemeEnd = value.find("://");
  if (schemeEnd == std::string_view::npos) return refused("it is not an absolute URL");
  std::string scheme = ascii::lower(value.substr(0, schemeEnd));
  if (scheme != "https" && scheme != "http") {
    return refused("the scheme \"" + scheme + "\" is not http or https");
  }
  // Client::newRequest appends the path to this text, so a "?" or "#" here would swallow that
  // path.
  if (value.find_first_of("?#") != std::string_view::npos) {
    return refused("it carries a query or fragment");
  }
  std::string_view rest = value.substr(schemeEnd + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // Comes before the split at ":", which would take "user" in "user:pw@host" for the host.
  if (authority.find('@') != std::string_view::npos) {
    return refused("it carries user information");
  }
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  // Brackets keep the address's colons apart from the port's: "[::1]:8080" gives host "[::1]",
  // brackets included, and port "8080".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused("its IPv6 host has no closing \"]\"");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refused("unexpected text after the host");
      hasPort = true;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // An unbracketed "::1" splits at its first colon, leaving an empty host that is refused below.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    hasPort = true;
  }
  if (host.empty() || host == "[]") return refused("it has no host");
  // `hasPort` tells "host:" from "host": a colon with nothing after it is refused.
  if (hasPort && !validPort(port)) return refused("the port is not a number from 1 to 65535");
  if (scheme == "http") {
    std::string h = ascii::lower(host);
    if (h != "127.0.0.1" && h != "localhost" && h != "[::1]") {
      return refused("http is only allowed to a loopback host, not \"" + std::string(host) + "\"");
    }
  }
  std::string out(value);
  while (out.size() > schemeEnd + 3 + authority.size() && out.back() == '/') out.pop_back();
  return out;
}

base::Result<std::string> BaseURLFromEnvironment() {
  std::optional<std::string> value = platform::GetEnv(kBaseURLVariable);
  // A variable set to nothing counts as unset.
  if (!value || value->empty()) return std::string(kDefaultBaseURL);
  return ParseBaseURL(*value);
}

}  // namespace apiclient
