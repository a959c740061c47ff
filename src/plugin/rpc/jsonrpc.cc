#include "plugin/rpc/jsonrpc.h"

namespace mux {
namespace {

using nlohmann::json;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Parses one JSON text; library exceptions stay here.
base::Result<json> Parse(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  try {
    return json::parse(line);
  } catch (const json::exception& e) {
    return base::Error(e.what());
  }
}

bool UsableId(const json& id) { return id.is_number_integer() || id.is_string(); }

base::Error Bad(std::optional<json> id, std::string text) {
  return base::Error::Of(BadRequest{std::move(id), std::move(text)});
}

}  // namespace

std::string EncodeRequest(const Request& request) {
  return "{\"method\":" + Dump(request.method) + ",\"params\":[" + Dump(request.param) +
         "],\"id\":" + Dump(request.id) + "}\n";
}

std::string EncodeReply(const Reply& reply) {
  std::string out = "{\"id\":" + Dump(reply.id) + ",\"result\":";
  out += reply.error ? "null" : Dump(reply.result);
  out += ",\"error\":";
  out += reply.error ? Dump(*reply.error) : "null";
  out += "}\n";
  return out;
}

base::Result<Request> DecodeRequest(std::string_view line) {
  base::Result<json> parsed = Parse(line);
  if (!parsed.ok()) return Bad(std::nullopt, "invalid request: " + parsed.error().message());
  const json& j = *parsed;
  if (!j.is_object()) return Bad(std::nullopt, "invalid request: not a JSON object");
  auto id_it = j.find("id");
  if (id_it == j.end() || !UsableId(*id_it)) {
    return Bad(std::nullopt, "invalid request: no number or text under \"id\"");
  }
  Request request;
  request.id = *id_it;
  auto method = j.find("method");
  if (method == j.end() || !method->is_string()) {
    return Bad(request.id, "invalid request: no text under \"method\"");
  }
  request.method = method->get<std::string>();
  auto params = j.find("params");
  if (params != j.end() && !params->is_null()) {
    if (!params->is_array() || params->size() > 1) {
      return Bad(request.id, "invalid request: \"params\" must be an array of one argument");
    }
    if (!params->empty()) request.param = (*params)[0];
  }
  return request;
}

base::Result<Reply> DecodeReply(std::string_view line) {
  base::Result<json> parsed = Parse(line);
  if (!parsed.ok()) return base::Error("invalid reply: " + parsed.error().message());
  const json& j = *parsed;
  if (!j.is_object()) return base::Error("invalid reply: not a JSON object");
  auto id = j.find("id");
  if (id == j.end() || !UsableId(*id)) {
    return base::Error("invalid reply: no number or text under \"id\"");
  }
  Reply reply;
  reply.id = *id;
  if (auto result = j.find("result"); result != j.end()) reply.result = *result;
  if (auto error = j.find("error"); error != j.end() && !error->is_null()) {
    reply.error = error->is_string() ? error->get<std::string>() : Dump(*error);
    reply.result = nullptr;
  }
  return reply;
}

}  // namespace mux
