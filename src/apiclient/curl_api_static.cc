// libcurl linked into the program (the build's choice where libcurl comes as
// a static library): the table points at the linked functions.
#include "apiclient/curl_api.h"

namespace apiclient {

base::Result<const CurlApi*> LoadCurl() {
  static const CurlApi api{
      &curl_version_info,   &curl_global_init,     &curl_easy_init,
      &curl_easy_cleanup,   &curl_easy_setopt,     &curl_easy_getinfo,
      &curl_easy_strerror,  &curl_slist_append,    &curl_slist_free_all,
      &curl_multi_init,     &curl_multi_cleanup,   &curl_multi_add_handle,
      &curl_multi_remove_handle, &curl_multi_perform, &curl_multi_poll,
      &curl_multi_wakeup,   &curl_multi_info_read, &curl_multi_strerror,
  };
  static const base::Status started = StartCurl(api);
  if (!started.ok()) return started.error();
  return &api;
}

}  // namespace apiclient
