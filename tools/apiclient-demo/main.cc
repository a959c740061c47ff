// apiclient-demo: creates one uptime test through the API client, reads it
// back and deletes it, printing every request, reply and result.
//
// Configuration comes from the environment: STATUSCAKE_USERNAME,
// STATUSCAKE_APIKEY and, optionally, STATUSCAKE_API_URL (for example a local
// stand-in). The API key is never printed. Exits 0 when all three steps
// succeed, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "apiclient/base_url.h"
#include "apiclient/client.h"
#include "apiclient/curl_sender.h"
#include "apiclient/tests.h"

namespace {

using apiclient::HttpRequest;
using apiclient::HttpResponse;

// The limit counts bytes: a 2000-byte text prints whole, while a 2001-byte one prints its first
// 2000 bytes followed by "... (2001 bytes)".
constexpr size_t kMostShown = 2000;

std::string shown(const std::string& text) {
  if (text.size() <= kMostShown) return text;
  return text.substr(0, kMostShown) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Prints each request and reply on its way through.
class PrintingSender final : public apiclient::httpClient {
 public:
  // Shares ownership of the sender it wraps. `next` must not be null, because Do calls through it
  // without a check.
  explicit PrintingSender(std::shared_ptr<apiclient::httpClient> next) : next_(std::move(next)) {}

  // Passes the request on unchanged and hands back the wrapped sender's result as it came, errors
  // included, so the client behaves as it would without the printing.
  base::Result<HttpResponse> Do(const HttpRequest& r) override {
    std::printf("> %s %s\n", r.method.c_str(), r.url.c_str());
    for (const auto& [name, value] : r.headers) {
      // The mask depends on this exact, case-sensitive name, so it has to change together with the
      // name of the header that carries the key.
      std::printf(">   %s: %s\n", name.c_str(), name == "API" ? "(hidden)" : value.c_str());
    }
    if (r.body) std::printf(">   body: %s\n", shown(*r.body).c_str());
    base::Result<HttpResponse> reply = next_->Do(r);
    if (reply.ok()) {
      std::printf("< %s\n<   body: %s\n", reply->status.c_str(), shown(reply->body).c_str());
    } else {
      std::printf("< transport error: %s\n", reply.error().message().c_str());
    }
    // Redirected output is usually block-buffered; flushing here makes each exchange visible
    // before the next step starts.
    std::fflush(stdout);
    return reply;
  }

 private:
  std::shared_ptr<apiclient::httpClient> next_;
};

// A std::string must not be built from a null pointer, so an unset variable becomes "". Callers
// can't tell unset from empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Returns the exit code, so main can report and stop in one statement. It prints to stdout to keep
// the failure in order with the trace.
int fail(const std::string& what) {
  std::printf("FAILED: %s\n", what.c_str());
  std::fflush(stdout);
  return 1;
}

// The comma goes in only once `out` has text: {"10", "20"} gives "10,20", and an empty list gives
// "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

int main() {
  auto base = apiclient::BaseURLFromEnvironment();
  if (!base.ok()) return fail(base.error().message());
  // Wrapping the default HTTP client here is what gets the client's traffic printed.
  auto made = apiclient::NewWithSender(
      apiclient::Auth{env("STATUSCAKE_USERNAME"), env("STATUSCAKE_APIKEY")},
      std::make_shared<PrintingSender>(apiclient::NewDefaultHTTPClient()), base.value());
  if (!made.ok()) return fail("configuring the client: " + made.error().message());
  std::shared_ptr<apiclient::Client> client = made.value();
  std::printf("API base address: %s\n\n", client->baseURL().c_str());

  apiclient::Test t;
  t.WebsiteName = "apiclient-demo";
  t.WebsiteURL = "https://www.example.com/";
  t.TestType = "HTTP";
  t.CheckRate = 300;
  t.Timeout = 40;
  t.Confirmation = 2;
  t.TriggerRate = 5;
  t.ContactGroup = {"10", "20"};
  t.NodeLocations = {"EU1", "US1"};
  t.StatusCodes = "200,301";
  // Runs before the first request, so a test that fails the check creates nothing at the service.
  if (base::Status s = apiclient::Validate(t); !s.ok()) {
    return fail("the demo test does not pass the local check: " + s.error().message());
  }

  std::printf("== 1. create\n");
  // `t` is sent without a TestID being set here; the reply supplies the id that the next two steps
  // use.
  auto created = client->Tests().Update(t);
  if (!created.ok()) return fail("Error creating StatusCake Test: " + created.error().message());
  const int32_t id = created->TestID;
  std::printf("created test %d\n\n", id);

  std::printf("== 2. read back\n");
  auto read = client->Tests().Detail(id);
  if (!read.ok()) {
    return fail("Error Getting StatusCake Test Details for " + std::to_string(id) +
                ": Error: " + read.error().message());
  }
  std::printf(
      "read test %d: name %s, url %s, type %s, check rate %d, confirmation %d, trigger rate %d,"
      " contact groups [%s], node locations [%s], status codes %s, status %s, uptime %g\n\n",
      read->TestID, read->WebsiteName.c_str(), read->WebsiteURL.c_str(), read->TestType.c_str(),
      read->CheckRate, read->Confirmation, read->TriggerRate, joined(read->ContactGroup).c_str(),
      joined(read->NodeLocations).c_str(), read->StatusCodes.c_str(), read->Status.c_str(),
      read->Uptime);
  // Only the id, name and URL decide success. The other fields are just printed, so a different
  // check rate, for instance, doesn't fail the run.
  if (read->TestID != id || read->WebsiteName != t.WebsiteName || read->WebsiteURL != t.WebsiteURL) {
    return fail("the test read back is not the one created");
  }

  std::printf("== 3. delete\n");
  if (base::Status s = client->Tests().Delete(id); !s.ok()) {
    return fail("deleting test " + std::to_string(id) + ": " + s.error().message());
  }
  std::printf("deleted test %d\n\nall three steps succeeded\n", id);
  return 0;
}
