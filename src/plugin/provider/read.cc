/*
 * Refreshes one resource: decodes the state the host holds, runs the type's read operation on a
 * view of it and sends back what the view then contains. A null state tells the host that the
 * object is gone, whether it had no identifier to begin with or lost it during the read.
 */
#include <memory>
#include <optional>
#include <string>

#include "plugin/provider/dynamic.h"
#include "plugin/provider/framework.h"
#include "plugin/provider/resource_call.h"
#include "plugin/provider/view.h"

namespace plugin {

void ReadResource(ProviderState& p, const gnplugin5::ReadResource::Request& req,
                  gnplugin5::ReadResource::Response* resp) {
  Diagnostics diags;
  auto finish = [&]() { CopyTo(diags, resp->mutable_diagnostics()); };

  const ResourceTarget target = LookUpResource(p, req.type_name(), diags);
  if (target.definition == nullptr) return finish();
  const HostType& type = *target.type;

  const std::optional<HostValue> current = DecodeState(req.current_state(), type, diags);
  if (!current) return finish();
  // Also finishes the call, so callers return right after it. If encoding fails, the new state
  // stays unset.
  auto answer = [&](const HostValue& state) {
    if (std::optional<std::string> bytes = EncodeState(state, type, diags)) {
      resp->mutable_new_state()->set_msgpack(std::move(*bytes));
    }
    finish();
  };
  const HostValue* id = current->IsKnown() ? current->Attribute(kIdAttribute) : nullptr;
  // Must come before the test below: a wholly unknown state leaves `id` null and would pass for a
  // missing object.
  if (current->IsUnknown() || (id != nullptr && id->IsUnknown())) {
    // An object whose identifier is not known cannot be looked up, and
    // answering "gone" would make the host forget it.
    AppendError(diags, base::Error("the current state's identifier is unknown"));
    return finish();
  }
  if (id == nullptr || id->IsNull() || (id->type().kind() == TypeKind::kString &&
                                        id->AsString().empty())) {
    return answer(HostValue::Null(type));
  }

  // Asked for only now, so a state without an identifier is answered even before Configure.
  std::shared_ptr<const statuscake::Meta> meta = ConfiguredMeta(p, diags);
  if (meta == nullptr) return finish();
  HostResourceView view(target.definition->schema, type, *current);
  if (base::Status s = RunOperation(target.definition->read, "read", view, *meta); !s.ok()) {
    AppendOperationError(diags, s.error());
    return finish();
  }
  if (view.identifier().empty()) return answer(HostValue::Null(type));
  answer(view.Content());
}

}  // namespace plugin
