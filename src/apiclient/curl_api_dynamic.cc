// libcurl loaded when the first request is made (the build's choice where
// libcurl is a shared library): the program does not link it, so a process
// that never sends a request never loads it or the libraries it needs.
#include <string>
#include <type_traits>

#include "apiclient/curl_api.h"
#include "platform/platform.h"

#ifndef SC_CURL_LIBRARY
#define SC_CURL_LIBRARY "libcurl.so.4"
#endif

namespace apiclient {
namespace {

// Fills `api` from the loaded library; the name of the first function it
// lacks, or nullptr.
const char* fill(platform::SharedLibrary library, CurlApi* api) {
  const char* missing = nullptr;
  auto take = [&](auto& slot, const char* name) {
    platform::SharedLibraryFunction f = platform::FindSharedLibraryFunction(library, name);
    if (f == nullptr && missing == nullptr) missing = name;
    // A function's address, as its own type again (the loader hands out
    // every function as one generic function type).
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(f);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  };
  take(api->version_info, "curl_version_info");
  take(api->global_init, "curl_global_init");
  take(api->easy_init, "curl_easy_init");
  take(api->easy_cleanup, "curl_easy_cleanup");
  take(api->easy_setopt, "curl_easy_setopt");
  take(api->easy_getinfo, "curl_easy_getinfo");
  take(api->easy_strerror, "curl_easy_strerror");
  take(api->slist_append, "curl_slist_append");
  take(api->slist_free_all, "curl_slist_free_all");
  take(api->multi_init, "curl_multi_init");
  take(api->multi_cleanup, "curl_multi_cleanup");
  take(api->multi_add_handle, "curl_multi_add_handle");
  take(api->multi_remove_handle, "curl_multi_remove_handle");
  take(api->multi_perform, "curl_multi_perform");
  take(api->multi_poll, "curl_multi_poll");
  take(api->multi_wakeup, "curl_multi_wakeup");
  take(api->multi_info_read, "curl_multi_info_read");
  take(api->multi_strerror, "curl_multi_strerror");
  return missing;
}

base::Result<const CurlApi*> load() {
  ASSIGN_OR_RETURN(CurlApi api, LoadCurlLibrary(SC_CURL_LIBRARY));
  static const CurlApi loaded = api;
  RETURN_IF_ERROR(StartCurl(loaded));
  return &loaded;
}

}  // namespace

base::Result<CurlApi> LoadCurlLibrary(const char* name) {
  base::Result<platform::SharedLibrary> library = platform::OpenSharedLibrary(name);
  if (!library.ok()) {
    return base::Error("cannot load the HTTP client library libcurl (" + library.error().message() +
                       "); install libcurl (on Debian: the package libcurl4)");
  }
  CurlApi api{};
  if (const char* missing = fill(*library, &api); missing != nullptr) {
    return base::Error(std::string("the HTTP client library ") + name + " has no function " +
                       missing + "; libcurl 7.80.0 or later is needed");
  }
  return api;
}

base::Result<const CurlApi*> LoadCurl() {
  static const base::Result<const CurlApi*> loaded = load();
  return loaded;
}

}  // namespace apiclient
