// What both ways of reaching libcurl share: the version check and the
// global initialisation.
#include <string>

#include "apiclient/curl_api.h"

namespace apiclient {

base::Status StartCurl(const CurlApi& api) {
  const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < kOldestCurl) {
    return base::Error(std::string("the HTTP client library libcurl is too old (") +
                       (info != nullptr && info->version != nullptr ? info->version : "unknown") +
                       "); version 7.80.0 or later is needed");
  }
  if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return base::Error(std::string("cannot start the HTTP client library libcurl: ") +
                       api.easy_strerror(code));
  }
  return base::Status::Ok();
}

}  // namespace apiclient
