/*
 * Holds what the calls of one provider share. Construction derives the object types, change rules
 * and schema from the definition; they stay fixed afterwards and are read without a lock. The
 * values that do change, such as the configured client and the stop signal, sit behind mutexes,
 * and their getters return copies rather than references.
 */
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>

#include "plugin/provider/changes.h"
#include "plugin/provider/dynamic.h"
#include "plugin/provider/framework.h"
#include "plugin/provider/schema.h"

namespace plugin {

struct ProviderState::Impl {
  explicit Impl(const statuscake::ProviderDefinition& d)
      : config_type(ObjectTypeOf(d.schema, /*with_id=*/false)),
        schema(SchemaExport::Build(d)) {
    for (const auto& [name, resource] : d.resources) {
      // Nodes of a std::map stay in place as it grows, so this reference and the pointers
      // ResourceType returns remain valid.
      const HostType& type = resource_types.emplace(name, ObjectTypeOf(resource.schema, /*with_id=*/true)).first->second;
      // Builds the ChangeRules inside the map node from its two arguments, with no temporary to
      // copy or move.
      change_rules.emplace(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(resource, type));
    }
  }

  // Fixed at construction.
  const HostType config_type;
  std::map<std::string, HostType, std::less<>> resource_types;
  std::map<std::string, ChangeRules, std::less<>> change_rules;
  const SchemaExport schema;

  // Each mutex guards the one field below it and no method holds two at once, so there is no lock
  // order to keep.
  mutable std::mutex meta_mu;
  std::shared_ptr<const statuscake::Meta> meta;  // guarded by meta_mu

  mutable std::mutex whole_mu;
  bool whole_numbers = false;  // guarded by whole_mu

  mutable std::mutex stop_mu;
  std::unique_ptr<std::stop_source> stop;  // guarded by stop_mu; made on first use

  mutable std::mutex version_mu;
  std::string host_version;  // guarded by version_mu

  // The stop signal, made on first use. REQUIRES: stop_mu held.
  std::stop_source& StopSignal() {
    if (!stop) stop = std::make_unique<std::stop_source>();
    return *stop;
  }
};

// Impl is built from *definition_, so definition_ must be initialised first and must not be null.
ProviderState::ProviderState(std::shared_ptr<const statuscake::ProviderDefinition> definition)
    : definition_(std::move(definition)), impl_(std::make_unique<Impl>(*definition_)) {}

// Defined here because destroying impl_ needs the complete Impl type.
ProviderState::~ProviderState() = default;

const HostType& ProviderState::ConfigType() const { return impl_->config_type; }

const HostType* ProviderState::ResourceType(const std::string& type_name) const {
  auto it = impl_->resource_types.find(type_name);
  return it == impl_->resource_types.end() ? nullptr : &it->second;
}

const ChangeRules* ProviderState::ResourceChangeRules(const std::string& type_name) const {
  auto it = impl_->change_rules.find(type_name);
  return it == impl_->change_rules.end() ? nullptr : &it->second;
}

// Null until SetMeta stores a client. The caller's shared pointer keeps its client alive even if
// another call replaces it meanwhile.
std::shared_ptr<const statuscake::Meta> ProviderState::meta() const {
  std::lock_guard<std::mutex> lock(impl_->meta_mu);
  return impl_->meta;
}

void ProviderState::SetMeta(std::shared_ptr<const statuscake::Meta> meta) {
  std::shared_ptr<const statuscake::Meta> old;
  {
    std::lock_guard<std::mutex> lock(impl_->meta_mu);
    old = std::exchange(impl_->meta, std::move(meta));
  }
  // `old` is released here, outside the lock; calls still holding it keep it.
}

bool ProviderState::whole_numbers() const {
  std::lock_guard<std::mutex> lock(impl_->whole_mu);
  return impl_->whole_numbers;
}

// Works one way: nothing sets the flag back to false.
void ProviderState::SetWholeNumbers() {
  std::lock_guard<std::mutex> lock(impl_->whole_mu);
  impl_->whole_numbers = true;
}

// Repeated calls do no harm, since a stop source that was already asked to stop stays so.
void ProviderState::Stop() {
  std::lock_guard<std::mutex> lock(impl_->stop_mu);
  impl_->StopSignal().request_stop();
}

bool ProviderState::stopped() const {
  std::lock_guard<std::mutex> lock(impl_->stop_mu);
  // With no source yet, Stop was not called; the check answers false without making one.
  return impl_->stop && impl_->stop->stop_requested();
}

void ProviderState::SetHostVersion(std::string version) {
  std::lock_guard<std::mutex> lock(impl_->version_mu);
  impl_->host_version = std::move(version);
}

std::string ProviderState::host_version() const {
  std::lock_guard<std::mutex> lock(impl_->version_mu);
  return impl_->host_version;
}

const SchemaExport& ProviderState::schema_export() const { return impl_->schema; }

void Stop(ProviderState& p, const gnplugin5::Stop::Request& /*req*/,
          gnplugin5::Stop::Response* resp) {
  p.Stop();
  resp->clear_error();
}

}  // namespace plugin
