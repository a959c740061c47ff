// The Test record's form encoding and local check, and the test endpoints.
#include "apiclient/tests.h"

#include <string>
#include <utility>

#include "apiclient/errors.h"
#include "apiclient/json_reader.h"
#include "apiclient/responses.h"
#include "apiclient/test_fields.h"

namespace apiclient {
namespace {

// Turns calls on the test endpoints into requests through the shared `apiClient` and turns the
// replies into records or typed errors. Reads and deletes name their test in a query, while an
// update sends the whole record as a form built from the `kTestFields` table. Each reply body is
// parsed into a fresh local record, so nothing carries over between calls. The local check is
// separate: `Update` does not run it, so a caller who wants it must call `Validate` first.
constexpr std::string_view kTestsPath = "/Tests";
constexpr std::string_view kUpdatePath = "/Tests/Update";
constexpr std::string_view kDetailsPath = "/Tests/Details";

// An empty list gives an empty text and a single item gets no comma; {"a", "b"} gives "a,b".
std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

std::string flag(bool b) { return b ? "1" : "0"; }

bool isZeroOrOne(int32_t v) { return v == 0 || v == 1; }

// Whether an update reply reports the update done and names the test.
bool accepted(const updateResponse& r) { return r.Success && r.InsertID != 0; }

FormValues testIDQuery(int32_t testID) {
  FormValues v;
  v.Set("TestID", std::to_string(testID));
  return v;
}

// The endpoints over one apiClient. Keeps no state of its own, so it is safe
// for concurrent use as far as its client is.
class tests final : public Tests {
 public:
  explicit tests(apiClient* client) : client_(client) {}

  TestList All() override { return AllWithFilter(nullptr); }

  TestList AllWithFilter(const FormValues* filter) override {
    TestList out;
    auto reply = client_->get(kTestsPath, filter);
    if (!reply.ok()) {
      out.error = reply.error();
      return out;
    }
    // The list is filled in place, so `error` can be set while `tests` is not empty. Callers must
    // look at `error` before taking the list as complete.
    base::Status read = readTestList(reply->body, &out.tests);
    if (!read.ok()) out.error = read.error();
    return out;
  }

  base::Status Delete(int32_t testID) override {
    FormValues query = testIDQuery(testID);
    // Shares its path with `Detail`; the HTTP method and the query tell the two apart.
    ASSIGN_OR_RETURN(HttpResponse reply, client_->delete_(kDetailsPath, &query));
    deleteResponse r;
    RETURN_IF_ERROR(readDeleteResponse(reply.body, &r));
    if (!r.Success) return base::Error::Of(deleteError{std::move(r.Error)});
    return base::Status::Ok();
  }

  base::Result<Test> Detail(int32_t testID) override {
    FormValues query = testIDQuery(testID);
    ASSIGN_OR_RETURN(HttpResponse reply, client_->get(kDetailsPath, &query));
    detailResponse r;
    RETURN_IF_ERROR(readDetailResponse(reply.body, &r));
    return test(std::move(r));
  }

  base::Result<Test> Update(const Test& t) override {
    FormValues form = ToURLValues(t);
    base::Result<HttpResponse> reply = client_->put(kUpdatePath, &form);
    updateResponse r;
    if (!reply.ok()) {
      // A reply that names an error may still report the test as created:
      // its number must not be lost, or the next apply makes a second one.
      const auto* named = reply.error().As<AuthenticationError>();
      // The order matters: `r` is filled by the read before `accepted` looks at it. Unlike the
      // path below, a body that does not read cleanly here falls back to the reply's own error.
      if (named != nullptr && readUpdateResponse(named->body, &r).ok() && accepted(r)) {
        return base::Error::Of(acceptedUpdateError{
            r.InsertID, "also reports the error \"" + named->message + "\""});
      }
      return reply.error();
    }
    base::Status read = readUpdateResponse(reply->body, &r);
    if (!read.ok()) {
      // A failed read may still have filled the fields that count. With
      // {"Success":true,"InsertID":12,"Message":5} the wrong type of Message fails the read, yet
      // 12 is known and goes into the error.
      if (accepted(r)) {
        return base::Error::Of(acceptedUpdateError{
            r.InsertID, "could not be read in full: " + read.error().message()});
      }
      return read.error();
    }
    if (!r.Success) {
      return base::Error::Of(updateError{std::move(r.Issues), std::move(r.Message)});
    }
    // The reply carries no test fields besides the number, so the result is what was sent, not
    // what the service stored.
    Test updated = t;
    updated.TestID = r.InsertID;
    return updated;
  }

 private:
  // Borrowed, never deleted here.
  apiClient* client_;
};

}  // namespace

FormValues ToURLValues(const Test& t) {
  FormValues v;
  for (const TestField& f : kTestFields) {
    if (f.form == InForm::kNo) continue;
    // `locate` only finds the member; nothing is written through it.
    const void* member = f.json.locate(const_cast<Test*>(&t));
    std::string text;
    bool zero = false;
    // Each cast must match the member type behind the kind, since `member` is untyped. `zero` has
    // an effect only for rows marked `kUnlessZero`.
    switch (f.json.kind) {
      case reader::Kind::kText:
        text = *static_cast<const std::string*>(member);
        zero = text.empty();
        break;
      case reader::Kind::kBool:
        zero = !*static_cast<const bool*>(member);
        text = flag(!zero);
        break;
      case reader::Kind::kInt32:
      case reader::Kind::kQuotedInt32:
        zero = *static_cast<const int32_t*>(member) == 0;
        text = std::to_string(*static_cast<const int32_t*>(member));
        break;
      case reader::Kind::kTextList:
        zero = static_cast<const std::vector<std::string>*>(member)->empty();
        text = joinComma(*static_cast<const std::vector<std::string>*>(member));
        break;
      case reader::Kind::kFloat64:
      case reader::Kind::kRecord:
      case reader::Kind::kRecordList:
      case reader::Kind::kAny:
        // Goes on to the next field of the loop, past the `Set` below.
        continue;  // never sent (test_fields.h checks)
    }
    // TestID 0 leaves the key out, whereas PingURL "" or Port 0 is still sent, so an update can
    // clear a value.
    if (f.form == InForm::kUnlessZero && zero) continue;
    v.Set(f.json.name, std::move(text));
  }
  return v;
}

base::Status Validate(const Test& t) {
  ValidationError e;
  // Collects instead of stopping, so one call reports all failed rules, in the order checked here.
  auto check = [&e](bool failed, const char* field, const char* message) {
    if (failed) e.entries.emplace_back(field, message);
  };
  const bool http = t.TestType == "HTTP";
  check(t.WebsiteName.empty(), "WebsiteName", "is required");
  check(t.WebsiteURL.empty(), "WebsiteURL", "is required");
  // 0 passes as a value of its own: 0, 6 and 99 pass, 5 and 100 fail.
  check(t.Timeout != 0 && (t.Timeout < 6 || t.Timeout > 99), "Timeout",
        "must be 0 or between 6 and 99");
  check(t.Confirmation < 0 || t.Confirmation > 9, "Confirmation", "must be between 0 and 9");
  check(t.CheckRate < 0 || t.CheckRate > 23999, "CheckRate", "must be between 0 and 23999");
  check(!isZeroOrOne(t.Public), "Public", "must be 0 or 1");
  check(!isZeroOrOne(t.Virus), "Virus", "must be 0 or 1");
  check(!(http || t.TestType == "TCP" || t.TestType == "PING"), "TestType",
        "must be HTTP, TCP, or PING");
  check(!isZeroOrOne(t.RealBrowser), "RealBrowser", "must be 0 or 1");
  check(t.TriggerRate < 0 || t.TriggerRate > 59, "TriggerRate", "must be between 0 and 59");
  check(!t.PostRaw.empty() && !http, "PostRaw", "must be HTTP to submit a POST request");
  check(!t.FinalEndpoint.empty() && !http, "FinalEndpoint", "must be a Valid URL");
  // An empty header passes without being parsed.
  check(!t.CustomHeader.empty() && !reader::IsObjectOrNull(t.CustomHeader), "CustomHeader",
        "must be provided as json string");
  if (e.entries.empty()) return base::Status::Ok();
  return base::Error::Of(std::move(e));
}

std::unique_ptr<Tests> newTests(apiClient* client) { return std::make_unique<tests>(client); }

}  // namespace apiclient
