// The StatusCake provider: its configuration attributes, its one resource
// type and its configure operation.
#pragma once

#include "plugin/definition/definition.h"

namespace statuscake {

// A new ProviderDefinition on every call: attributes "username" and "apikey"
// (required, defaults from STATUSCAKE_USERNAME and STATUSCAKE_APIKEY), the
// resource type "statuscake_test", and providerConfigure. Cannot fail.
ProviderDefinition Provider();

// Makes the API client from the configured username and apikey. The Meta
// holds a std::shared_ptr<apiclient::Client>.
base::Result<Meta> providerConfigure(ResourceView& d);

}  // namespace statuscake
