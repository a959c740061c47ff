// The plug-in's entry: serve the StatusCake provider until the host stops it.
#include "plugin/serve/serve.h"
#include "statuscake/provider.h"

#include <utility>

int main() {
  plugin::ServeOptions options;
  options.provider_factory = statuscake::Provider;
  plugin::ServePlugin(std::move(options));
  return 0;
}
