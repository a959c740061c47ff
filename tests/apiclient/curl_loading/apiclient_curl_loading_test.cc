// Loading libcurl at run time: the library the build names loads and starts;
// a missing library or one without libcurl's functions is a readable error.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/curl_api.h"

namespace apiclient {
namespace {

TEST(ApiCurlLoadingTest, TheBuildsLibraryLoads) {
  base::Result<const CurlApi*> api = LoadCurl();
  ASSERT_TRUE(api.ok()) << api.error().message();
  EXPECT_GE((*api)->version_info(CURLVERSION_NOW)->version_num, kOldestCurl);
  EXPECT_EQ(LoadCurl().value(), *api);  // loaded once
}

TEST(ApiCurlLoadingTest, FailuresSayWhatIsMissing) {
  struct Case {
    const char* library;
    std::string want;
  };
  const Case cases[] = {
      {"libcurl-not-installed.so.4",
       "cannot load the HTTP client library libcurl (libcurl-not-installed.so.4: cannot open shared "
       "object file: No such file or directory); install libcurl (on Debian: the package libcurl4)"},
      // A library that loads but is not libcurl.
      {"libz.so.1",
       "the HTTP client library libz.so.1 has no function curl_version_info; libcurl 7.80.0 or "
       "later is needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    base::Result<CurlApi> api = LoadCurlLibrary(c.library);
    ASSERT_FALSE(api.ok());
    EXPECT_EQ(api.error().message(), c.want);
  }
}

}  // namespace
}  // namespace apiclient
