/*
 * Describes the provider's attributes to the host. Build turns the definition into one schema
 * message and notes which required attributes have an environment default. Fill copies that
 * message for each request and relaxes the noted attributes according to the environment at that
 * moment, so the stored message itself stays unchanged.
 */
#include "plugin/provider/schema.h"

#include <map>
#include <string>

#include "plugin/codec/type_json.h"
#include "plugin/provider/dynamic.h"
#include "plugin/provider/env.h"
#include "plugin/provider/framework.h"

namespace plugin {
namespace {

using statuscake::AttributeSpec;
using statuscake::Mode;

// Mode has a single value, so at most one of the three flags is set here; Build and Fill adjust
// them later.
void ExportAttribute(const std::string& name, const AttributeSpec& spec,
                     gnplugin5::Schema::Attribute* out) {
  out->set_name(name);
  out->set_type(EncodeTypeJSON(AttributeHostType(spec.type)));
  out->set_description(spec.description);
  out->set_required(spec.mode == Mode::Required);
  out->set_optional(spec.mode == Mode::Optional);
  out->set_computed(spec.mode == Mode::Computed);
  out->set_sensitive(spec.sensitive);
}

}  // namespace

SchemaExport SchemaExport::Build(const statuscake::ProviderDefinition& definition) {
  SchemaExport e;
  // Exports `table` (std::map: ascending byte order of name) into `block`,
  // noting the attributes whose flags depend on the environment.
  auto export_table = [&e](const std::string& resource, const AttributeTable& table,
                           bool with_id, gnplugin5::Schema::Block* block) {
    block->set_version(0);
    // Holds pointers only: the specs belong to the definition, or to `id` below, and are used
    // within this call.
    std::map<std::string, const AttributeSpec*> attrs;
    for (const auto& [name, spec] : table) attrs.emplace(name, &spec);
    AttributeSpec id;
    id.type = statuscake::ValueType::String;
    id.mode = Mode::Optional;
    if (with_id) attrs.emplace(std::string(kIdAttribute), &id);  // kept when declared
    for (const auto& [name, spec] : attrs) {
      gnplugin5::Schema::Attribute* a = block->add_attributes();
      ExportAttribute(name, *spec, a);
      // Comparing addresses singles out the added identifier, which becomes both optional and
      // computed; a declared one keeps its own flags.
      if (spec == &id) a->set_computed(true);
      if (spec->mode == Mode::Required && !spec->default_env.empty()) {
        // The index is that of the attribute just added: after the third one the size is 3 and the
        // index 2. Fill relies on it, so the order must not change afterwards.
        e.flips_.push_back({resource, block->attributes_size() - 1, spec->default_env});
      }
    }
  };

  gnplugin5::Schema* provider = e.base_.mutable_provider();
  provider->set_version(0);
  // The empty resource name marks the provider's own block, which Fill tells apart by it.
  export_table("", definition.schema, false, provider->mutable_block());
  for (const auto& [name, resource] : definition.resources) {
    gnplugin5::Schema& s = (*e.base_.mutable_resource_schemas())[name];
    s.set_version(resource.schema_version);
    export_table(name, resource.schema, true, s.mutable_block());
  }
  return e;
}

void SchemaExport::Fill(gnplugin5::GetProviderSchema::Response* resp) const {
  *resp = base_;
  for (const EnvFlip& flip : flips_) {
    // Without a value in the environment the attribute stays required, as Build exported it.
    if (!NonEmptyEnv(flip.variable)) continue;
    gnplugin5::Schema* schema = flip.resource.empty()
                                    ? resp->mutable_provider()
                                    : &(*resp->mutable_resource_schemas())[flip.resource];
    gnplugin5::Schema::Attribute* a = schema->mutable_block()->mutable_attributes(flip.index);
    a->set_required(false);
    a->set_optional(true);
  }
}

void GetSchema(ProviderState& p, const gnplugin5::GetProviderSchema::Request& /*req*/,
               gnplugin5::GetProviderSchema::Response* resp) {
  // Asking for the schema switches on the flag that PrepareProviderConfig later hands to
  // ValidateConfig.
  p.SetWholeNumbers();
  p.schema_export().Fill(resp);
}

}  // namespace plugin
