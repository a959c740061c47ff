// The provider framework: answers the host protocol's provider methods from
// the declarations of a statuscake::ProviderDefinition. Nothing here names an
// attribute of a particular resource type.
//
// Each protocol method is one function over the protocol's request and
// response messages and the per-provider state. The protocol-5 service calls
// them once per call; the protocol-4 server maps its records onto the same
// messages and calls the same functions for each dispensed provider.
//
// Thread safety: every function may run concurrently with every other on the
// same ProviderState; each call keeps its own decoded values and views.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "gnplugin5.pb.h"
#include "plugin/codec/value.h"
#include "plugin/definition/definition.h"

namespace plugin {

class ChangeRules;   // changes.h
class SchemaExport;  // schema.h

// The state one provider instance keeps across calls: the configured client,
// the whole-number flag, the stop signal and the host's version text. Under
// protocol 5 there is one; under protocol 4, one per dispensed provider.
// Thread safety: safe for concurrent use; each field has its own short lock.
class ProviderState {
 public:
  explicit ProviderState(std::shared_ptr<const statuscake::ProviderDefinition> definition);
  ProviderState(const ProviderState&) = delete;
  ProviderState& operator=(const ProviderState&) = delete;

  const statuscake::ProviderDefinition& definition() const { return *definition_; }

  // The object type of the provider configuration, and of a resource type
  // (nullptr for a type the provider does not offer). Built once.
  const HostType& ConfigType() const;
  const HostType* ResourceType(const std::string& type_name) const;
  // The change rules of a resource type (nullptr for a type the provider
  // does not offer). Built once, so that plans and applies do not derive
  // them again (the defaults among them) at every call.
  const ChangeRules* ResourceChangeRules(const std::string& type_name) const;

  // The configured client (the configure operation's result), or nullptr
  // before the first successful Configure. A call keeps the pointer it got.
  std::shared_ptr<const statuscake::Meta> meta() const;
  void SetMeta(std::shared_ptr<const statuscake::Meta> meta);

  bool whole_numbers() const;
  void SetWholeNumbers();

  // Fires the stop signal (once; later calls change nothing).
  void Stop();
  bool stopped() const;

  void SetHostVersion(std::string version);
  std::string host_version() const;

  // The exported schemas, built once at construction.
  const SchemaExport& schema_export() const;

 private:
  struct Impl;
  std::shared_ptr<const statuscake::ProviderDefinition> definition_;
  std::unique_ptr<Impl> impl_;

 public:
  ~ProviderState();
};

// Schema and configuration methods.
void GetSchema(ProviderState& p, const gnplugin5::GetProviderSchema::Request& req,
               gnplugin5::GetProviderSchema::Response* resp);
void PrepareProviderConfig(ProviderState& p, const gnplugin5::PrepareProviderConfig::Request& req,
                           gnplugin5::PrepareProviderConfig::Response* resp);
void ValidateResourceTypeConfig(ProviderState& p,
                                const gnplugin5::ValidateResourceTypeConfig::Request& req,
                                gnplugin5::ValidateResourceTypeConfig::Response* resp);
void ValidateDataSourceConfig(ProviderState& p,
                              const gnplugin5::ValidateDataSourceConfig::Request& req,
                              gnplugin5::ValidateDataSourceConfig::Response* resp);
void Configure(ProviderState& p, const gnplugin5::Configure::Request& req,
               gnplugin5::Configure::Response* resp);
void ReadDataSource(ProviderState& p, const gnplugin5::ReadDataSource::Request& req,
                    gnplugin5::ReadDataSource::Response* resp);
void Stop(ProviderState& p, const gnplugin5::Stop::Request& req, gnplugin5::Stop::Response* resp);

// Resource change methods.
void UpgradeResourceState(ProviderState& p, const gnplugin5::UpgradeResourceState::Request& req,
                          gnplugin5::UpgradeResourceState::Response* resp);
void ReadResource(ProviderState& p, const gnplugin5::ReadResource::Request& req,
                  gnplugin5::ReadResource::Response* resp);
void PlanResourceChange(ProviderState& p, const gnplugin5::PlanResourceChange::Request& req,
                        gnplugin5::PlanResourceChange::Response* resp);
void ApplyResourceChange(ProviderState& p, const gnplugin5::ApplyResourceChange::Request& req,
                         gnplugin5::ApplyResourceChange::Response* resp);
void ImportResourceState(ProviderState& p, const gnplugin5::ImportResourceState::Request& req,
                         gnplugin5::ImportResourceState::Response* resp);

}  // namespace plugin
