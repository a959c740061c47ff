// The exported schemas of a provider, built once from its declarations. Only
// the required/optional flags of required attributes with a default from the
// environment depend on the moment of the export; everything else is fixed
// when the template is built.
//
// Thread safety: a SchemaExport is immutable after Build; Fill may run on any
// number of threads at once.
#pragma once

#include <string>
#include <vector>

#include "gnplugin5.pb.h"
#include "plugin/definition/definition.h"

namespace plugin {

class SchemaExport {
 public:
  static SchemaExport Build(const statuscake::ProviderDefinition& definition);

  // The full GetSchema answer as of now: the template with each required
  // attribute whose variable is set and not empty exported as optional.
  void Fill(gnplugin5::GetProviderSchema::Response* resp) const;

 private:
  // A required attribute with a default from the environment: the schema it
  // belongs to, its position in that schema's exported attribute list, and
  // the variable.
  struct EnvFlip {
    std::string resource;  // "" for the provider schema
    int index = 0;
    std::string variable;
  };

  gnplugin5::GetProviderSchema::Response base_;
  std::vector<EnvFlip> flips_;
};

}  // namespace plugin
