#include <memory>
#include <optional>
#include <string>

#include "plugin/provider/dynamic.h"
#include "plugin/provider/framework.h"
#include "plugin/provider/resource_call.h"
#include "plugin/provider/view.h"

namespace plugin {
namespace {

// The error for an import that produced no object.
constexpr std::string_view kNilEntry =
    "nil entry in ImportState results. This is always a bug with\n"
    "the resource that is being imported. Please report this as\n"
    "a bug to Gantrel.";

// The private data stored with each imported object.
constexpr std::string_view kImportedPrivate = R"({"schema_version":"0"})";

}  // namespace

void ImportResourceState(ProviderState& p, const gnplugin5::ImportResourceState::Request& req,
                         gnplugin5::ImportResourceState::Response* resp) {
  Diagnostics diags;
  auto finish = [&]() { CopyTo(diags, resp->mutable_diagnostics()); };

  const ResourceTarget target = LookUpResource(p, req.type_name(), diags);
  if (target.definition == nullptr) return finish();
  const HostType& type = *target.type;
  if (req.id().empty()) {
    AppendOperationError(diags, base::Error(std::string(kNilEntry)));
    return finish();
  }

  // The identifier must be text the host can hold before the importer sees it.
  base::Result<HostValue> id = HostValue::String(req.id());
  if (!id.ok()) {
    AppendError(diags, PathErrorAt({PathStep::Attribute(std::string(kIdAttribute))},
                                   id.error().message()));
    return finish();
  }
  // The resource's importer, on an object whose attributes are all null but
  // the identifier. Import needs no configured client: an importer that uses
  // the meta value gets an empty one before Configure.
  HostResourceView view(target.definition->schema, type, HostValue::Null(type));
  view.setIdentifier(std::string(id->AsString()));
  const std::shared_ptr<const statuscake::Meta> configured = p.meta();
  const statuscake::Meta none;
  const base::Status imported_ok =
      RunOperation(target.definition->import, "import", view, configured ? *configured : none);
  if (!imported_ok.ok()) {
    AppendOperationError(diags, imported_ok.error());
    return finish();
  }
  std::optional<std::string> state = EncodeState(view.Content(), type, diags);
  if (!state) return finish();
  gnplugin5::ImportResourceState::ImportedResource* imported = resp->add_imported_resources();
  imported->set_type_name(req.type_name());
  imported->mutable_state()->set_msgpack(std::move(*state));
  imported->set_private_(std::string(kImportedPrivate));
  finish();
}

}  // namespace plugin
