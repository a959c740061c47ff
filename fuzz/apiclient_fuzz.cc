// The API client's reply handling: the probe of every successful reply and
// each endpoint's reply shape, from an arbitrary body and status code.
//
// Input: byte 0 picks the call (a bare GET and PUT through the probe, All,
// AllWithFilter, Detail, Update, Delete); bytes 1-2 are the status code
// (big-endian, modulo 1000); the rest is the reply body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apiclient/errors.h"
#include "apiclient/json_reader.h"
#include "apiclient/tests.h"
#include "base/json_strict_form.h"
#include "base/utf8.h"
#include "fuzz_support.h"

namespace {

class ReplySender final : public apiclient::httpClient {
 public:
  explicit ReplySender(apiclient::HttpResponse reply) : reply_(std::move(reply)) {}
  base::Result<apiclient::HttpResponse> Do(const apiclient::HttpRequest&) override {
    return reply_;
  }

 private:
  apiclient::HttpResponse reply_;
};

// A status outside 200..299 is always an httpError with its code, and never
// reaches the endpoint.
void CheckStatus(int code, const base::Status& status) {
  if (code >= 200 && code <= 299) return;
  fuzz::Check(!status.ok(), "a failing status is an error");
  const auto* http = status.error().As<apiclient::httpError>();
  fuzz::Check(http != nullptr && http->statusCode == code, "a failing status is an httpError");
}

// The fast reader of plain replies reads what nlohmann's parser reads: the
// body as any JSON value (every value captured), both extents. Where the
// parser refuses valid JSON (a lone surrogate escape, a number beyond the
// double range), the reader reads what the parser reads of the body's strict
// form, in which those are made acceptable in place: the same outcome and,
// where no number had to be replaced, the same value; a replaced number in
// the value read is its error.
void CheckPlainReader(std::string_view body) {
  namespace reader = apiclient::reader;
  const std::string repaired = base::IsValidUtf8(body) ? std::string(body) : base::ReplaceInvalidUtf8(body);
  const base::StrictForm form = base::MakeStrictForm(repaired);
  const bool lenient = form.text != repaired;
  fuzz::Check(form.text.size() == repaired.size(), "the strict form keeps every offset");
  fuzz::Check(!lenient || !nlohmann::json::accept(repaired), "the strict form changes no text the parser takes");
  const reader::FieldSpec root{"", reader::Kind::kAny};
  static constexpr reader::RecordSpec kNoFields{};
  const reader::FieldSpec skipping{"", reader::Kind::kRecord, nullptr, &kNoFields};
  for (reader::Extent extent : {reader::Extent::kWholeBody, reader::Extent::kFirstValue}) {
    nlohmann::json fast = "unset";
    nlohmann::json general = "unset";
    const std::string_view reference = lenient ? form.text : body;
    const reader::ReadOutcome a = reader::readValue(body, root, &fast, extent);
    const reader::ReadOutcome b = reader::internal::ReadValueWithParser(reference, root, &general, extent);
    fuzz::Check(a.stopped == b.stopped && a.null == b.null, "the fast reader's outcome is the parser's");
    if (a.stopped || form.numbers.empty()) {
      fuzz::Check(a.status.ok() == b.status.ok(), "the fast reader's outcome is the parser's");
      fuzz::Check(a.status.ok() || a.status.error().message() == b.status.error().message(),
                  "the fast reader's error is the parser's");
      // After a stop what was filled is discarded; otherwise it is the same.
      fuzz::Check(a.stopped || fast == general, "the fast reader reads the parser's value");
    } else {
      fuzz::Check(a.status.ok() || a.status.error().message().find(" is out of range") != std::string::npos,
                  "a number beyond the double range is the error of the value read");
    }
    // Read into no field, every member is skipped, whatever its size.
    char unused = 0;
    const reader::ReadOutcome c = reader::readValue(body, skipping, &unused, extent);
    const reader::ReadOutcome d = reader::internal::ReadValueWithParser(reference, skipping, &unused, extent);
    fuzz::Check(c.status.ok() == d.status.ok() && c.stopped == d.stopped && c.null == d.null,
                "skipped members of any size read as the parser reads them");
  }
}

// A record read from a reply goes through the form encoding and the check.
void UseRecord(const apiclient::Test& t) {
  (void)apiclient::ToURLValues(t).Encode();
  (void)apiclient::Validate(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = fuzz::SilenceLogs();
  (void)quiet;
  if (size < 3) return -1;
  const int call = data[0] % 7;
  const int code = ((data[1] << 8) | data[2]) % 1000;
  CheckPlainReader(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3));
  apiclient::HttpResponse reply{code, std::to_string(code) + " Status",
                                std::string(reinterpret_cast<const char*>(data) + 3, size - 3)};
  auto client = apiclient::NewWithSender({"user", "key"}, std::make_shared<ReplySender>(reply),
                                         "https://api.example.test/API");
  fuzz::Check(client.ok(), "client");
  apiclient::Tests& tests = (*client)->Tests();
  apiclient::FormValues filter;
  filter.Set("Tags", "web");

  switch (call) {
    case 0:
    case 1: {
      auto r = call == 0 ? (*client)->get("/Tests", nullptr) : (*client)->put("/Tests/Update", &filter);
      CheckStatus(code, r.status());
      // A reply the probe lets through keeps its bytes.
      if (r.ok()) fuzz::Check(r->body == reply.body, "a passed reply keeps its body");
      break;
    }
    case 2:
    case 3: {
      apiclient::TestList list = call == 2 ? tests.All() : tests.AllWithFilter(&filter);
      CheckStatus(code, list.error ? base::Status(*list.error) : base::Status());
      for (const apiclient::Test& t : list.tests) UseRecord(t);
      break;
    }
    case 4: {
      base::Result<apiclient::Test> t = tests.Detail(42);
      CheckStatus(code, t.status());
      if (t.ok()) UseRecord(*t);
      break;
    }
    case 5: {
      apiclient::Test given;
      given.WebsiteName = "Example";
      given.WebsiteURL = "https://www.example.com";
      given.TestType = "HTTP";
      base::Result<apiclient::Test> t = tests.Update(given);
      CheckStatus(code, t.status());
      if (t.ok()) {
        apiclient::Test expected = given;
        expected.TestID = t->TestID;
        fuzz::Check(*t == expected, "Update changes only TestID");
      } else {
        (void)t.error().message();
      }
      break;
    }
    default:
      CheckStatus(code, tests.Delete(42));
      break;
  }
  return 0;
}
