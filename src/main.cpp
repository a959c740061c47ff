// The plug-in's entry: serve the StatusCake provider until the host stops it.
#include "apiclient/curl_sender.h"
#include "plugin/serve/serve.h"
#include "statuscake/provider.h"

#include <utility>

int main() {
  plugin::ServeOptions options;
  options.provider_factory = statuscake::Provider;
  // Requests to StatusCake still in flight when the host stops the plug-in
  // are abandoned rather than left to the end of the process.
  options.on_stop = apiclient::AbortTransfers;
  plugin::ServePlugin(std::move(options));
  return 0;
}
