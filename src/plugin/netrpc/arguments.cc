// Reading the argument records of the protocol-4 provider calls.

#include "plugin/codec/path.h"
#include "plugin/netrpc/calls.h"
#include "plugin/netrpc/values.h"
#include "plugin/provider/dynamic.h"

namespace plugin::netrpc {

base::Error ArgumentError(const std::string& what) { return base::Error("invalid argument: " + what); }

base::Error ArgumentError(const std::string& what, const base::Error& cause) {
  // The text grows from the outside in: `what`, then the path if the cause carries a non-empty
  // one, then the message. With `what` as "config" the result reads "invalid argument: config:
  // <path>: <message>", and the path part drops out for a failure about the value as a whole.
  std::string text = what + ": ";
  if (const PathError* pe = cause.As<PathError>(); pe && !pe->path.empty()) {
    text += PathText(pe->path) + ": ";
  }
  return ArgumentError(text + cause.message());
}

base::Status RequireObject(const json& arg) {
  if (!arg.is_object()) return ArgumentError("a JSON object is required");
  return base::Status::Ok();
}

const json& MemberOr(const json& arg, const char* name) {
  // Static because the function returns a reference: the null must outlive the call. A member that
  // is found is returned by reference into `arg`, so the result is valid only while `arg` lives
  // unchanged.
  static const json kNull;
  if (!arg.is_object()) return kNull;
  auto it = arg.find(name);
  return it == arg.end() ? kNull : *it;
}

base::Result<std::string> TextArgument(const json& arg, const char* name) {
  const json& v = MemberOr(arg, name);
  if (!v.is_string()) return ArgumentError(std::string("\"") + name + "\" must be a string");
  return v.get<std::string>();
}

base::Result<std::string> InstanceType(const json& arg) {
  RETURN_IF_ERROR(RequireObject(arg));
  const json& info = MemberOr(arg, "info");
  if (!info.is_object()) return ArgumentError("\"info\" must be a JSON object");
  const json& type = MemberOr(info, "type");
  if (!type.is_string()) return ArgumentError("\"info\": \"type\" must be a string");
  return type.get<std::string>();
}

base::Result<HostValue> ReadConfig(const json& config, const HostType& type, const char* what,
                                   gnplugin5::DynamicValue* out) {
  base::Result<HostValue> value = ValueFromJSON(config, type);
  if (!value.ok()) return ArgumentError(what, value.error());
  // Runs only on a value that was read, so `out` stays untouched when the JSON does not fit
  // `type`. Both failures carry the same `what`.
  base::Status encoded = EncodeDynamicValue(*value, type, out);
  if (!encoded.ok()) return ArgumentError(what, encoded.error());
  return value;
}

}  // namespace plugin::netrpc
