// The libcurl functions the sender uses, as a table of function pointers.
//
// Most plug-in processes never make a request (schemas, validation, plans),
// so the library and the thirty-odd shared libraries it depends on are not
// loaded when the process starts: on systems with shared libraries
// (curl_api_dynamic.cc) the table is filled by loading libcurl when the first
// request is made; where libcurl is linked in statically (curl_api_static.cc,
// chosen by the build) the table points at the linked functions.
//
// Part of the sender: with curl_sender.cc the only files that include curl.h.
//
// Thread safety: LoadCurl may be called from any thread; the first call loads
// the library and runs libcurl's global initialisation once, later calls
// return the same table (or the same error).
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace apiclient {

struct CurlApi {
  decltype(&curl_version_info) version_info;
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
};

// The oldest libcurl the sender works with (7.80.0: the pre-request callback
// that refuses a second attempt of a request).
inline constexpr unsigned kOldestCurl = 0x075000;

// The table, after loading libcurl and initialising it; an error that says
// what is missing when it cannot be loaded, is too old or fails to start.
base::Result<const CurlApi*> LoadCurl();

// Where libcurl is loaded at run time: the table of the library `name`,
// without the version check and the global initialisation (LoadCurl does
// those, once, for the library the build names).
base::Result<CurlApi> LoadCurlLibrary(const char* name);

// Checks the version and runs the global initialisation; shared by both
// ways of filling the table. Called once, by LoadCurl.
base::Status StartCurl(const CurlApi& api);

}  // namespace apiclient
