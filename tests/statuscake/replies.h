// Canned service replies for the operation tests, and the order in which
// a read writes what it takes from a detail reply.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace statuscake::testing {

// A detail reply for test 1234 with every member filled; `changes` replaces
// or adds members (a null member is removed).
inline std::string DetailReply(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json j = {
      {"Method", "GET"},
      {"TestID", 1234},
      {"TestType", "HTTP"},
      {"Paused", true},
      {"WebsiteName", "service name"},
      {"URI", "https://service.example/health"},
      {"ContactID", 0},
      {"ContactGroups", {{{"ID", 7}, {"Name", "ops"}, {"Email", "ops@example.invalid"}}}},
      {"Status", "Up"},
      {"Uptime", 99.5},
      {"CustomHeader", "{\"X-A\":\"1\"}"},
      {"UserAgent", "agent/1"},
      {"CheckRate", 120},
      {"Timeout", 30},
      {"LogoImage", "logo.png"},
      {"Confirmation", "2"},
      {"WebsiteHost", "host-a"},
      {"NodeLocations", {"UK1", "US2"}},
      {"FindString", "ok"},
      {"DoNotFind", true},
      {"LastTested", "2020-01-01 00:00:00"},
      {"NextLocation", "UK1"},
      {"Port", 443},
      {"Processing", false},
      {"ProcessingState", ""},
      {"ProcessingOn", "node"},
      {"DownTimes", "0"},
      {"Sensitive", false},
      {"TriggerRate", "3"},
      {"UseJar", 1},
      {"PostRaw", "raw body"},
      {"FinalEndpoint", "https://final.example/"},
      {"EnableSSLWarning", true},
      {"FollowRedirect", true},
      {"StatusCodes", {"200", "301"}},
  };
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      j.erase(key);
    } else {
      j[key] = value;
    }
  }
  return j.dump();
}

// The attributes a successful read writes, in order (website_host only when
// the reply's host is not empty).
inline constexpr const char* kReadWrites[] = {
    "website_name", "website_url",    "check_rate",   "test_type",   "paused",
    "timeout",      "confirmations",  "port",         "trigger_rate", "custom_header",
    "status",       "uptime",         "node_locations", "logo_image", "website_host",
    "find_string",  "do_not_find",    "status_codes", "use_jar",     "post_raw",
    "final_endpoint", "enable_ssl_alert", "follow_redirect",
};

inline std::string UpdateReply(int id) {
  return nlohmann::json{{"Issues", nullptr}, {"Success", true}, {"Message", ""}, {"InsertID", id}}
      .dump();
}

}  // namespace statuscake::testing
