// The Test record, its form encoding and local check, and the test endpoints.
//
// Thread safety: `Test` is a plain value. `Tests` implementations keep no
// state of their own and are safe for concurrent use like their client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/result.h"

namespace apiclient {

// One uptime test as the client exchanges it. Field names are the service's.
struct Test {
  int32_t TestID = 0;
  bool Paused = false;
  std::string WebsiteName;
  std::string CustomHeader;
  std::string UserAgent;
  std::string WebsiteURL;
  int32_t Port = 0;
  int32_t ContactID = 0;
  std::vector<std::string> ContactGroup;
  std::string Status;
  double Uptime = 0;
  std::vector<std::string> NodeLocations;
  int32_t Timeout = 0;
  std::string PingURL;
  int32_t Confirmation = 0;  // a quoted number in JSON
  int32_t CheckRate = 0;
  std::string BasicUser;
  std::string BasicPass;
  int32_t Public = 0;
  std::string LogoImage;
  int32_t Branding = 0;
  std::string WebsiteHost;
  int32_t Virus = 0;
  std::string FindString;
  bool DoNotFind = false;
  std::string TestType;
  int32_t RealBrowser = 0;
  int32_t TriggerRate = 0;
  std::vector<std::string> TestTags;
  std::string StatusCodes;
  int32_t UseJar = 0;
  std::string PostRaw;
  std::string FinalEndpoint;
  bool EnableSSLAlert = false;
  bool FollowRedirect = false;

  bool operator==(const Test&) const = default;
};

// The record's form fields (31 keys, 32 with a non-zero TestID), as
// test_fields.h declares them.
FormValues ToURLValues(const Test& t);

// The local check; a ValidationError with one entry per failed rule.
base::Status Validate(const Test& t);

// A list reply: what was read, and the read's error if any.
struct TestList {
  std::vector<Test> tests;
  std::optional<base::Error> error;
};

// The test endpoints.
class Tests {
 public:
  virtual ~Tests() = default;
  virtual TestList All() = 0;
  // `filter` may be absent (nullptr): then like All.
  virtual TestList AllWithFilter(const FormValues* filter) = 0;
  virtual base::Status Delete(int32_t testID) = 0;
  virtual base::Result<Test> Detail(int32_t testID) = 0;
  // Returns a copy of `t` with TestID replaced by the service's InsertID.
  virtual base::Result<Test> Update(const Test& t) = 0;
};

// A `Tests` bound to `client`. REQUIRES: `client` outlives the result.
std::unique_ptr<Tests> newTests(apiClient* client);

}  // namespace apiclient
