// Texts of the API client's error kinds.
#include "apiclient/errors.h"

#include <charconv>
#include <cmath>
#include <string>

namespace apiclient {
namespace {

// Compact JSON text; invalid UTF-8 in texts is replaced rather than thrown on.
std::string compactJSON(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The plain printed form of one issue value: a text stands for itself, a
// number in its shortest decimal form, true and false as words; containers
// (and null) as compact JSON.
std::string defaultText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return compactJSON(v);
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, res.ptr);
    }
    default:
      return compactJSON(v);
  }
}

}  // namespace

std::string httpError::Text() const {
  return "HTTP error: " + std::to_string(statusCode) + " - " + status;
}

std::string AuthenticationError::Text() const {
  return std::to_string(errNo) + ", " + message;
}

std::string acceptedUpdateError::Text() const {
  return "the service created or changed test " + std::to_string(InsertID) + ", but its reply " +
         problem;
}

std::string ValidationError::Text() const {
  std::string out;
  for (const auto& [name, message] : entries) {
    if (!out.empty()) out += ", ";
    out += name;
    out += ' ';
    out += message;
  }
  return out;
}

std::string updateError::Text() const {
  std::string out = Message;
  auto addPart = [&out](const std::string& part) {
    out += ", ";
    out += part;
  };
  if (Issues.is_object()) {
    for (const auto& [name, value] : Issues.items()) {
      addPart(name + " " +
              (value.is_string() ? value.get_ref<const std::string&>() : compactJSON(value)));
    }
  } else if (Issues.is_array()) {
    for (const auto& element : Issues) addPart(defaultText(element));
  } else if (!Issues.is_null()) {
    addPart(defaultText(Issues));
  }
  return out;
}

}  // namespace apiclient
