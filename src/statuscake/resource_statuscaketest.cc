/*
 * Maps a "statuscake_test" resource onto the StatusCake API: the schema, the four operations on a
 * test and the conversions between attributes and apiclient::Test. Each operation first takes the
 * client out of the provider's meta value. The view's identifier carries the test number from one
 * operation to the next: CreateTest stores it, and the others parse it back. Create and update
 * send through the same client call, where test number 0 means a new test. CreateTest ends by
 * running ReadTest, so that the stored values are those the service reports.
 */
#include "statuscake/resource_statuscaketest.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "base/log.h"
#include "base/quote.h"
#include "statuscake/test_identifier.h"
#include "statuscake/values.h"

namespace statuscake {
namespace {

AttributeSpec Attr(ValueType type, Mode mode) {
  AttributeSpec spec;
  spec.type = type;
  spec.mode = mode;
  return spec;
}

// Takes the spec by value and returns it, so it can wrap Attr() inside the schema table.
AttributeSpec WithDefault(AttributeSpec spec, Value v) {
  spec.default_value = std::move(v);
  return spec;
}

// The operations below look attributes up by these names as plain strings, so renaming one here
// means renaming it in CreateTest, ReadTest and getStatusCakeTestInput as well. Integer defaults
// are written as int32_t, the type the readers use for Int attributes.
std::map<std::string, AttributeSpec> TestSchema() {
  using T = ValueType;
  constexpr Mode kRequired = Mode::Required;
  constexpr Mode kOptional = Mode::Optional;
  constexpr Mode kComputed = Mode::Computed;

  AttributeSpec contact_group = Attr(T::StringSet, kOptional);
  // Declared on both attributes, so the conflict is stated whichever of the two is looked at;
  // FillContacts keeps the same rule when the request is built.
  contact_group.conflicts_with = {"contact_id"};
  AttributeSpec contact_id = Attr(T::Int, kOptional);
  contact_id.conflicts_with = {"contact_group"};
  contact_id.deprecated = "use contact_group instead";
  AttributeSpec basic_pass = Attr(T::String, kOptional);
  basic_pass.sensitive = true;

  return {
      {"test_id", Attr(T::String, kComputed)},
      {"website_name", Attr(T::String, kRequired)},
      {"website_url", Attr(T::String, kRequired)},
      {"contact_group", contact_group},
      {"contact_id", contact_id},
      {"check_rate", WithDefault(Attr(T::Int, kOptional), int32_t{300})},
      {"test_type", Attr(T::String, kRequired)},
      {"paused", WithDefault(Attr(T::Bool, kOptional), false)},
      {"timeout", WithDefault(Attr(T::Int, kOptional), int32_t{40})},
      {"confirmations", Attr(T::Int, kOptional)},
      {"port", Attr(T::Int, kOptional)},
      {"trigger_rate", WithDefault(Attr(T::Int, kOptional), int32_t{5})},
      {"custom_header", Attr(T::String, kOptional)},
      {"user_agent", Attr(T::String, kOptional)},
      {"status", Attr(T::String, kComputed)},
      {"uptime", Attr(T::Float, kComputed)},
      {"node_locations", Attr(T::StringSet, kOptional)},
      {"ping_url", Attr(T::String, kOptional)},
      {"basic_user", Attr(T::String, kOptional)},
      {"basic_pass", basic_pass},
      {"public", Attr(T::Int, kOptional)},
      {"logo_image", Attr(T::String, kOptional)},
      {"branding", Attr(T::Int, kOptional)},
      {"website_host", Attr(T::String, kOptional)},
      {"virus", Attr(T::Int, kOptional)},
      {"find_string", Attr(T::String, kOptional)},
      {"do_not_find", Attr(T::Bool, kOptional)},
      {"real_browser", Attr(T::Int, kOptional)},
      {"test_tags", Attr(T::StringSet, kOptional)},
      {"status_codes", Attr(T::String, kOptional)},
      {"use_jar", Attr(T::Int, kOptional)},
      {"post_raw", Attr(T::String, kOptional)},
      {"final_endpoint", Attr(T::String, kOptional)},
      {"enable_ssl_alert", WithDefault(Attr(T::Bool, kOptional), false)},
      {"follow_redirect", Attr(T::Bool, kOptional)},
  };
}

// The configured client inside the provider's meta value.
base::Result<apiclient::Client*> ClientOf(const Meta& meta) {
  // The pointer form of any_cast gives null for an empty meta value or one of another type instead
  // of throwing, so both cases end in the error below, as does a null client.
  const auto* client = std::any_cast<std::shared_ptr<apiclient::Client>>(&meta);
  if (client == nullptr || *client == nullptr) {
    return base::Error("the StatusCake provider is not configured: no API client available");
  }
  // A borrowed pointer: the shared_ptr inside `meta` keeps the client alive, so it must not be
  // kept beyond `meta`.
  return client->get();
}

// Puts the attribute's value into `field` when the view reports it set;
// returns whether it did.
bool IfSet(ValueReader& in, const char* name, std::string& field) { return in.IfSet(name, field); }
bool IfSet(ValueReader& in, const char* name, int32_t& field) { return in.IfSet(name, field); }
bool IfSet(ValueReader& in, const char* name, bool& field) { return in.IfSet(name, field); }
// Sets are read as a StringSet and then turned into the list that apiclient::Test holds. When the
// attribute is not set, `field` keeps what it had.
bool IfSet(ValueReader& in, const char* name, std::vector<std::string>& field) {
  StringSet set;
  if (!in.IfSet(name, set)) return false;
  field = castSetToSliceStrings(set.List());
  return true;
}

// The contacts rule: the contact groups when set, else the single contact
// when set, never both.
void FillContacts(ValueReader& in, apiclient::Test& t) {
  // contact_id is read only when the first call returns false. With contact_group set, t.ContactID
  // therefore keeps its initial value even if the view holds a contact_id too.
  if (!IfSet(in, "contact_group", t.ContactGroup)) IfSet(in, "contact_id", t.ContactID);
}

}  // namespace

ResourceDefinition resourceStatusCakeTest() {
  ResourceDefinition r;
  r.schema = TestSchema();
  r.schema_version = 0;
  r.create = CreateTest;
  r.read = ReadTest;
  r.update = UpdateTest;
  r.del = DeleteTest;
  r.import = ImportPassthrough;
  return r;
}

// Copies the elements in the order given and drops no duplicates; an empty input gives an empty
// list.
std::vector<std::string> castSetToSliceStrings(const std::vector<std::string>& elements) {
  return std::vector<std::string>(elements.begin(), elements.end());
}

// Sends the configured values as a new test, records its number as the identifier and reads the
// test back. Apart from the contacts, attributes are read with the plain getters, whether or not
// they are set, unlike in getStatusCakeTestInput.
base::Status CreateTest(ResourceView& d, const Meta& meta) {
  ASSIGN_OR_RETURN(apiclient::Client * client, ClientOf(meta));

  ValueReader in(d);
  apiclient::Test t;
  // Zero asks the service for a new test; UpdateTest refuses the same number for that reason.
  t.TestID = 0;
  t.WebsiteName = in.String("website_name");
  t.WebsiteURL = in.String("website_url");
  t.CheckRate = in.Int("check_rate");
  t.TestType = in.String("test_type");
  t.Paused = in.Bool("paused");
  t.Timeout = in.Int("timeout");
  t.Confirmation = in.Int("confirmations");
  t.Port = in.Int("port");
  t.TriggerRate = in.Int("trigger_rate");
  t.CustomHeader = in.String("custom_header");
  t.UserAgent = in.String("user_agent");
  t.Status = in.String("status");
  t.Uptime = in.Float("uptime");
  t.NodeLocations = castSetToSliceStrings(in.Set("node_locations").List());
  t.PingURL = in.String("ping_url");
  t.BasicUser = in.String("basic_user");
  t.BasicPass = in.String("basic_pass");
  t.Public = in.Int("public");
  t.LogoImage = in.String("logo_image");
  t.Branding = in.Int("branding");
  t.WebsiteHost = in.String("website_host");
  t.Virus = in.Int("virus");
  t.FindString = in.String("find_string");
  t.DoNotFind = in.Bool("do_not_find");
  t.RealBrowser = in.Int("real_browser");
  t.TestTags = castSetToSliceStrings(in.Set("test_tags").List());
  t.StatusCodes = in.String("status_codes");
  t.UseJar = in.Int("use_jar");
  t.PostRaw = in.String("post_raw");
  t.FinalEndpoint = in.String("final_endpoint");
  t.EnableSSLAlert = in.Bool("enable_ssl_alert");
  t.FollowRedirect = in.Bool("follow_redirect");
  FillContacts(in, t);
  // Checked once after all the reads and before the request, so a value that does not read stops
  // the operation while no test has been made yet.
  RETURN_IF_ERROR(in.status());

  base::LogLine("[DEBUG] Creating new StatusCake Test: " + t.WebsiteName);

  base::Result<apiclient::Test> created = client->Tests().Update(t);
  // A test the service reports as created is tracked even when the rest of
  // its reply is unreadable; otherwise the next apply would make another.
  std::optional<base::Error> reply_problem;
  // Starts as a copy of what was sent, because an accepted but unreadable reply supplies nothing
  // except the number. If InsertID is 4711, `r` is the request with TestID 4711, and its status
  // and uptime are the values read from the view.
  apiclient::Test r = t;
  if (created.ok()) {
    r = std::move(created).value();
  } else if (const auto* accepted = created.error().As<apiclient::acceptedUpdateError>()) {
    r.TestID = accepted->InsertID;
    reply_problem = created.error().WithPrefix("Error creating StatusCake Test: ");
  } else {
    // No test number is known here, so the identifier stays unset by this call and nothing is
    // recorded.
    return created.error().WithPrefix("Error creating StatusCake Test: ");
  }

  // With values of the declared types these writes cannot fail.
  (void)d.setValue("test_id", FormatTestID(r.TestID));
  (void)d.setValue("status", r.Status);
  (void)d.setValue("uptime", r.Uptime);
  // Has to come before ReadTest, which takes the test number from the identifier.
  d.setIdentifier(FormatTestID(r.TestID));

  base::Status read = ReadTest(d, meta);
  // Three outcomes: with a readable reply, the result is that of the read; with an unreadable
  // reply and a good read, the reply's error is still returned although the identifier and values
  // are stored; when both fail, the two messages are joined with "; ".
  if (!reply_problem) return read;
  if (read.ok()) return *reply_problem;
  return base::Error(reply_problem->message() + "; " + read.error().message());
}

// Looks the test up by the identifier's number and copies the service's values into the view. The
// contacts, user_agent, ping_url, basic_user, basic_pass, public, branding, virus, real_browser,
// test_tags and test_id are not written, so they keep what the view already holds.
base::Status ReadTest(ResourceView& d, const Meta& meta) {
  ASSIGN_OR_RETURN(apiclient::Client * client, ClientOf(meta));
  const std::string id = d.identifier();
  ASSIGN_OR_RETURN(int32_t number, ParseTestID(id));

  base::Result<apiclient::Test> detail = client->Tests().Detail(number);
  // Nothing has been written yet, so a failed lookup leaves the view as it was.
  if (!detail.ok()) {
    return detail.error().WithPrefix("Error Getting StatusCake Test Details for " + id +
                                      ": Error: ");
  }
  // Refers into `detail`, which has to stay alive and unmoved until the last write below.
  const apiclient::Test& t = detail.value();

  // Failures to write anything but node_locations are not looked at.
  (void)d.setValue("website_name", t.WebsiteName);
  (void)d.setValue("website_url", t.WebsiteURL);
  (void)d.setValue("check_rate", t.CheckRate);
  (void)d.setValue("test_type", t.TestType);
  (void)d.setValue("paused", t.Paused);
  (void)d.setValue("timeout", t.Timeout);
  (void)d.setValue("confirmations", t.Confirmation);
  (void)d.setValue("port", t.Port);
  (void)d.setValue("trigger_rate", t.TriggerRate);
  (void)d.setValue("custom_header", t.CustomHeader);
  (void)d.setValue("status", t.Status);
  (void)d.setValue("uptime", t.Uptime);

  // The service reports "no locations" as one empty text.
  std::vector<std::string> locations = t.NodeLocations;
  // A list of one empty text becomes an empty list; stored as it came, it would be a set with one
  // empty member. Lists of two or more are left alone, even with an empty text among them.
  if (locations.size() == 1 && locations[0].empty()) locations.clear();
  // On failure the attributes written above keep their new values and those below are not written.
  if (base::Status s = d.setValue("node_locations", std::move(locations)); !s.ok()) {
    return s.error().WithPrefix("[WARN] Error setting node locations: ");
  }

  (void)d.setValue("logo_image", t.LogoImage);
  // An empty host in the reply leaves the view's website_host in place instead of replacing it
  // with an empty text.
  if (!t.WebsiteHost.empty()) (void)d.setValue("website_host", t.WebsiteHost);
  (void)d.setValue("find_string", t.FindString);
  (void)d.setValue("do_not_find", t.DoNotFind);
  (void)d.setValue("status_codes", t.StatusCodes);
  (void)d.setValue("use_jar", t.UseJar);
  (void)d.setValue("post_raw", t.PostRaw);
  (void)d.setValue("final_endpoint", t.FinalEndpoint);
  (void)d.setValue("enable_ssl_alert", t.EnableSSLAlert);
  (void)d.setValue("follow_redirect", t.FollowRedirect);
  return base::Status::Ok();
}

// Sends the attributes that are set under the existing test number. It writes nothing back to the
// view, so the computed status and uptime change only with the next ReadTest.
base::Status UpdateTest(ResourceView& d, const Meta& meta) {
  ASSIGN_OR_RETURN(apiclient::Client * client, ClientOf(meta));
  // A record without a test number makes the service create a new test,
  // which this instance would never learn of: refuse before sending.
  base::Result<int32_t> number = ParseTestID(d.identifier());
  if (!number.ok()) return number.error().WithPrefix("Error Updating StatusCake Test: ");
  // An identifier can parse and still give 0, which passes the check above, so it needs a refusal
  // of its own.
  if (number.value() == 0) {
    return base::Error("Error Updating StatusCake Test: test identifier " +
                       base::QuoteText(d.identifier()) + " names no test");
  }
  // This parses the identifier again, but its fallback to number 0 does not arise here because the
  // checks above have already passed.
  ASSIGN_OR_RETURN(const apiclient::Test t, getStatusCakeTestInput(d));

  base::LogLine("[DEBUG] StatusCake Test Update for " + d.identifier());

  // Only success or failure is used; the test in the reply is dropped. Unlike CreateTest, an
  // accepted but unreadable reply counts as a plain failure, since the number is already known.
  base::Result<apiclient::Test> updated = client->Tests().Update(t);
  if (!updated.ok()) return updated.error().WithPrefix("Error Updating StatusCake Test: ");
  return base::Status::Ok();
}

// Deletes by the identifier's number; an identifier that does not parse fails before anything is
// sent. A refusal that carries a message is returned unchanged.
base::Status DeleteTest(ResourceView& d, const Meta& meta) {
  ASSIGN_OR_RETURN(apiclient::Client * client, ClientOf(meta));
  const std::string id = d.identifier();
  ASSIGN_OR_RETURN(int32_t number, ParseTestID(id));

  base::LogLine("[DEBUG] Deleting StatusCake Test: " + id);
  base::Status deleted = client->Tests().Delete(number);
  if (!deleted.ok() && deleted.error().message().empty()) {
    // A refusal without any reason text would reach the user as an empty
    // message.
    return base::Error("Error Deleting StatusCake Test: the service refused without a reason");
  }
  return deleted;
}

// Builds the update request from the attributes the view reports as set; the others keep the
// initial values of apiclient::Test. An identifier that does not parse is only logged and gives
// number 0, which would create a test, so a caller about to send the result must check the
// identifier first, as UpdateTest does.
base::Result<apiclient::Test> getStatusCakeTestInput(ResourceView& d) {
  const std::string id = d.identifier();
  base::Result<int32_t> number = ParseTestID(id);
  if (!number.ok()) base::LogLine("[DEBUG] Error Parsing StatusCake TestID: " + id);

  ValueReader in(d);
  apiclient::Test t;
  t.TestID = number.ok() ? number.value() : 0;
  IfSet(in, "website_name", t.WebsiteName);
  IfSet(in, "website_url", t.WebsiteURL);
  IfSet(in, "check_rate", t.CheckRate);
  // Shared with CreateTest, so that both requests choose between groups and single contact in the
  // same way.
  FillContacts(in, t);
  IfSet(in, "test_type", t.TestType);
  IfSet(in, "paused", t.Paused);
  IfSet(in, "timeout", t.Timeout);
  IfSet(in, "confirmations", t.Confirmation);
  IfSet(in, "port", t.Port);
  IfSet(in, "trigger_rate", t.TriggerRate);
  IfSet(in, "custom_header", t.CustomHeader);
  IfSet(in, "user_agent", t.UserAgent);
  IfSet(in, "node_locations", t.NodeLocations);
  IfSet(in, "ping_url", t.PingURL);
  IfSet(in, "basic_user", t.BasicUser);
  IfSet(in, "basic_pass", t.BasicPass);
  IfSet(in, "public", t.Public);
  IfSet(in, "logo_image", t.LogoImage);
  IfSet(in, "branding", t.Branding);
  IfSet(in, "website_host", t.WebsiteHost);
  IfSet(in, "virus", t.Virus);
  IfSet(in, "find_string", t.FindString);
  IfSet(in, "do_not_find", t.DoNotFind);
  IfSet(in, "real_browser", t.RealBrowser);
  IfSet(in, "test_tags", t.TestTags);
  IfSet(in, "status_codes", t.StatusCodes);
  IfSet(in, "use_jar", t.UseJar);
  IfSet(in, "post_raw", t.PostRaw);
  IfSet(in, "final_endpoint", t.FinalEndpoint);
  IfSet(in, "enable_ssl_alert", t.EnableSSLAlert);
  IfSet(in, "follow_redirect", t.FollowRedirect);
  // The results of the IfSet calls are ignored above, so this is where a failed read stops the
  // request from being returned.
  RETURN_IF_ERROR(in.status());
  return t;
}

}  // namespace statuscake
