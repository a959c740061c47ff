// The shapes of the service's JSON replies and how each is read.
//
// Design note. Every reply is read in one pass by nlohmann's SAX parser
// straight into these records (json_reader.h): members are looked up in a
// table per shape, exactly and then without regard to letter case; a wrong
// type is recorded as the read's first error while the other fields are still
// filled; null leaves a field as it is. The probe of every successful reply
// (`readAuthenticationErrorResponse`) asks the parser to consume the whole body
// (strict mode); the endpoint readers ask it to stop after the first value
// (non-strict mode), so whatever follows is ignored. Syntax errors and nesting
// beyond reader::kMaxDepth stop a read; its record is then not used. Reading
// straight into records, rather than into a document that is then walked,
// keeps a detail reply's read at about the cost of the bare parse.
//
// Thread safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apiclient/tests.h"
#include "base/result.h"

namespace apiclient {

// The probe every successful reply is first read as.
struct autheticationErrorResponse {
  int32_t ErrNo = 0;
  std::string Error;
};

// The reply to Update.
struct updateResponse {
  nlohmann::json Issues;  // as read; null when absent
  bool Success = false;
  std::string Message;
  int32_t InsertID = 0;
};

// The reply to Delete.
struct deleteResponse {
  bool Success = false;
  std::string Error;
};

// One element of a detail reply's ContactGroups.
struct contactGroupDetailResponse {
  int32_t ID = 0;
  std::string Name;
  std::string Email;
};

// The reply to Detail. Confirmation, DownTimes and TriggerRate are quoted
// numbers on the wire.
struct detailResponse {
  std::string Method;
  int32_t TestID = 0;
  std::string TestType;
  bool Paused = false;
  std::string WebsiteName;
  std::string URI;
  int32_t ContactID = 0;
  std::vector<contactGroupDetailResponse> ContactGroups;
  std::string Status;
  double Uptime = 0;
  std::string CustomHeader;
  std::string UserAgent;
  int32_t CheckRate = 0;
  int32_t Timeout = 0;
  std::string LogoImage;
  int32_t Confirmation = 0;
  std::string WebsiteHost;
  std::vector<std::string> NodeLocations;
  std::string FindString;
  bool DoNotFind = false;
  std::string LastTested;
  std::string NextLocation;
  int32_t Port = 0;
  bool Processing = false;
  std::string ProcessingState;
  std::string ProcessingOn;
  int32_t DownTimes = 0;
  bool Sensitive = false;
  int32_t TriggerRate = 0;
  int32_t UseJar = 0;
  std::string PostRaw;
  std::string FinalEndpoint;
  bool EnableSSLWarning = false;
  bool FollowRedirect = false;
  std::vector<std::string> StatusCodes;
};

// The whole body as one JSON object of this shape.
base::Status readAuthenticationErrorResponse(std::string_view body,
                                             autheticationErrorResponse* out);

// The first JSON value of the body, as each shape. On a failed read the
// record holds what was read before or around the failure; an update reply
// whose body ends in the digits of InsertID keeps InsertID 0 (they may have
// been cut short).
base::Status readUpdateResponse(std::string_view body, updateResponse* out);
base::Status readDeleteResponse(std::string_view body, deleteResponse* out);
// The literal null is an error here: it carries no test.
base::Status readDetailResponse(std::string_view body, detailResponse* out);

// A list reply: an array of Test objects (null reads as an empty list). On a
// failed read `out` holds the tests as read, or nothing after a syntax error.
base::Status readTestList(std::string_view body, std::vector<Test>* out);

// The Test a detail reply describes (texts and lists are moved out of `d`).
Test test(detailResponse d);

}  // namespace apiclient
