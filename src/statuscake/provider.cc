/*
 * Declares the provider's credentials and resource type, and makes the API client from those
 * credentials. Provider() only registers providerConfigure; no client exists until that has run.
 */
#include "statuscake/provider.h"

#include <memory>
#include <string>

#include "apiclient/client.h"
#include "statuscake/resource_statuscaketest.h"
#include "statuscake/values.h"

namespace statuscake {
namespace {

AttributeSpec Credential(const char* env, const char* description) {
  AttributeSpec spec;
  spec.type = ValueType::String;
  spec.mode = Mode::Required;
  spec.default_env = env;
  spec.description = description;
  return spec;
}

}  // namespace

ProviderDefinition Provider() {
  ProviderDefinition p;
  p.schema.emplace("username", Credential("STATUSCAKE_USERNAME", "Username for StatusCake Account."));
  p.schema.emplace("apikey", Credential("STATUSCAKE_APIKEY", "API Key for StatusCake"));
  p.resources.emplace("statuscake_test", resourceStatusCakeTest());
  p.configure = providerConfigure;
  return p;
}

base::Result<Meta> providerConfigure(ResourceView& d) {
  ValueReader in(d);
  apiclient::Auth auth;
  auth.Username = in.String("username");
  auth.Apikey = in.String("apikey");
  // Both reads report failure through this status, so no client is made from a credential that did
  // not read.
  RETURN_IF_ERROR(in.status());
  ASSIGN_OR_RETURN(std::shared_ptr<apiclient::Client> client, apiclient::New(auth));
  // ClientOf in resource_statuscaketest.cc casts to exactly this shared_ptr type; another type
  // here would look unconfigured there.
  return Meta(std::move(client));
}

}  // namespace statuscake
