#include "statuscake/resource_statuscaketest.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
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

AttributeSpec WithDefault(AttributeSpec spec, Value v) {
  spec.default_value = std::move(v);
  return spec;
}

std::map<std::string, AttributeSpec> TestSchema() {
  using T = ValueType;
  constexpr Mode kRequired = Mode::Required;
  constexpr Mode kOptional = Mode::Optional;
  constexpr Mode kComputed = Mode::Computed;

  AttributeSpec contact_group = Attr(T::StringSet, kOptional);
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
  const auto* client = std::any_cast<std::shared_ptr<apiclient::Client>>(&meta);
  if (client == nullptr || *client == nullptr) {
    return base::Error("the StatusCake provider is not configured: no API client available");
  }
  return client->get();
}

// The contacts rule: the contact groups when set, else the single contact
// when set, never both.
void FillContacts(const ResourceView& d, apiclient::Test& t) {
  if (auto [groups, set] = d.valueIfSet("contact_group"); set) {
    t.ContactGroup = castSetToSliceStrings(SetOf(groups).List());
  } else if (auto [id, id_set] = d.valueIfSet("contact_id"); id_set) {
    t.ContactID = IntOf(id);
  }
}

// Puts the attribute's value into `field` when the view reports it set.
void IfSet(const ResourceView& d, const char* name, std::string& field) {
  if (auto [v, set] = d.valueIfSet(name); set) field = StringOf(v);
}
void IfSet(const ResourceView& d, const char* name, int32_t& field) {
  if (auto [v, set] = d.valueIfSet(name); set) field = IntOf(v);
}
void IfSet(const ResourceView& d, const char* name, bool& field) {
  if (auto [v, set] = d.valueIfSet(name); set) field = BoolOf(v);
}
void IfSet(const ResourceView& d, const char* name, std::vector<std::string>& field) {
  if (auto [v, set] = d.valueIfSet(name); set) field = castSetToSliceStrings(SetOf(v).List());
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

std::vector<std::string> castSetToSliceStrings(const std::vector<std::string>& elements) {
  return std::vector<std::string>(elements.begin(), elements.end());
}

base::Status CreateTest(ResourceView& d, const Meta& meta) {
  ASSIGN_OR_RETURN(apiclient::Client * client, ClientOf(meta));

  apiclient::Test t;
  t.TestID = 0;
  t.WebsiteName = StringOf(d.value("website_name"));
  t.WebsiteURL = StringOf(d.value("website_url"));
  t.CheckRate = IntOf(d.value("check_rate"));
  t.TestType = StringOf(d.value("test_type"));
  t.Paused = BoolOf(d.value("paused"));
  t.Timeout = IntOf(d.value("timeout"));
  t.Confirmation = IntOf(d.value("confirmations"));
  t.Port = IntOf(d.value("port"));
  t.TriggerRate = IntOf(d.value("trigger_rate"));
  t.CustomHeader = StringOf(d.value("custom_header"));
  t.UserAgent = StringOf(d.value("user_agent"));
  t.Status = StringOf(d.value("status"));
  t.Uptime = FloatOf(d.value("uptime"));
  t.NodeLocations = castSetToSliceStrings(SetOf(d.value("node_locations")).List());
  t.PingURL = StringOf(d.value("ping_url"));
  t.BasicUser = StringOf(d.value("basic_user"));
  t.BasicPass = StringOf(d.value("basic_pass"));
  t.Public = IntOf(d.value("public"));
  t.LogoImage = StringOf(d.value("logo_image"));
  t.Branding = IntOf(d.value("branding"));
  t.WebsiteHost = StringOf(d.value("website_host"));
  t.Virus = IntOf(d.value("virus"));
  t.FindString = StringOf(d.value("find_string"));
  t.DoNotFind = BoolOf(d.value("do_not_find"));
  t.RealBrowser = IntOf(d.value("real_browser"));
  t.TestTags = castSetToSliceStrings(SetOf(d.value("test_tags")).List());
  t.StatusCodes = StringOf(d.value("status_codes"));
  t.UseJar = IntOf(d.value("use_jar"));
  t.PostRaw = StringOf(d.value("post_raw"));
  t.FinalEndpoint = StringOf(d.value("final_endpoint"));
  t.EnableSSLAlert = BoolOf(d.value("enable_ssl_alert"));
  t.FollowRedirect = BoolOf(d.value("follow_redirect"));
  FillContacts(d, t);

  base::LogLine("[DEBUG] Creating new StatusCake Test: " + t.WebsiteName);

  base::Result<apiclient::Test> created = client->Tests().Update(t);
  if (!created.ok()) return created.error().WithPrefix("Error creating StatusCake Test: ");
  const apiclient::Test& r = created.value();

  // With values of the declared types these writes cannot fail.
  (void)d.setValue("test_id", FormatTestID(r.TestID));
  (void)d.setValue("status", r.Status);
  (void)d.setValue("uptime", r.Uptime);
  d.setIdentifier(FormatTestID(r.TestID));

  return ReadTest(d, meta);
}

base::Status ReadTest(ResourceView& d, const Meta& meta) {
  ASSIGN_OR_RETURN(apiclient::Client * client, ClientOf(meta));
  const std::string id = d.identifier();
  ASSIGN_OR_RETURN(int32_t number, ParseTestID(id));

  base::Result<apiclient::Test> detail = client->Tests().Detail(number);
  if (!detail.ok()) {
    return detail.error().WithPrefix("Error Getting StatusCake Test Details for " + id +
                                      ": Error: ");
  }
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
  if (locations.size() == 1 && locations[0].empty()) locations.clear();
  if (base::Status s = d.setValue("node_locations", std::move(locations)); !s.ok()) {
    return s.error().WithPrefix("[WARN] Error setting node locations: ");
  }

  (void)d.setValue("logo_image", t.LogoImage);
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

base::Status UpdateTest(ResourceView& d, const Meta& meta) {
  ASSIGN_OR_RETURN(apiclient::Client * client, ClientOf(meta));
  // A record without a test number makes the service create a new test,
  // which this instance would never learn of: refuse before sending.
  base::Result<int32_t> number = ParseTestID(d.identifier());
  if (!number.ok()) return number.error().WithPrefix("Error Updating StatusCake Test: ");
  if (number.value() == 0) {
    return base::Error("Error Updating StatusCake Test: test identifier " +
                       base::QuoteText(d.identifier()) + " names no test");
  }
  const apiclient::Test t = getStatusCakeTestInput(d);

  base::LogLine("[DEBUG] StatusCake Test Update for " + d.identifier());

  base::Result<apiclient::Test> updated = client->Tests().Update(t);
  if (!updated.ok()) return updated.error().WithPrefix("Error Updating StatusCake Test: ");
  return base::Status::Ok();
}

base::Status DeleteTest(ResourceView& d, const Meta& meta) {
  ASSIGN_OR_RETURN(apiclient::Client * client, ClientOf(meta));
  const std::string id = d.identifier();
  ASSIGN_OR_RETURN(int32_t number, ParseTestID(id));

  base::LogLine("[DEBUG] Deleting StatusCake Test: " + id);
  return client->Tests().Delete(number);
}

apiclient::Test getStatusCakeTestInput(ResourceView& d) {
  const std::string id = d.identifier();
  base::Result<int32_t> number = ParseTestID(id);
  if (!number.ok()) base::LogLine("[DEBUG] Error Parsing StatusCake TestID: " + id);

  apiclient::Test t;
  t.TestID = number.ok() ? number.value() : 0;
  IfSet(d, "website_name", t.WebsiteName);
  IfSet(d, "website_url", t.WebsiteURL);
  IfSet(d, "check_rate", t.CheckRate);
  FillContacts(d, t);
  IfSet(d, "test_type", t.TestType);
  IfSet(d, "paused", t.Paused);
  IfSet(d, "timeout", t.Timeout);
  IfSet(d, "confirmations", t.Confirmation);
  IfSet(d, "port", t.Port);
  IfSet(d, "trigger_rate", t.TriggerRate);
  IfSet(d, "custom_header", t.CustomHeader);
  IfSet(d, "user_agent", t.UserAgent);
  IfSet(d, "node_locations", t.NodeLocations);
  IfSet(d, "ping_url", t.PingURL);
  IfSet(d, "basic_user", t.BasicUser);
  IfSet(d, "basic_pass", t.BasicPass);
  IfSet(d, "public", t.Public);
  IfSet(d, "logo_image", t.LogoImage);
  IfSet(d, "branding", t.Branding);
  IfSet(d, "website_host", t.WebsiteHost);
  IfSet(d, "virus", t.Virus);
  IfSet(d, "find_string", t.FindString);
  IfSet(d, "do_not_find", t.DoNotFind);
  IfSet(d, "real_browser", t.RealBrowser);
  IfSet(d, "test_tags", t.TestTags);
  IfSet(d, "status_codes", t.StatusCodes);
  IfSet(d, "use_jar", t.UseJar);
  IfSet(d, "post_raw", t.PostRaw);
  IfSet(d, "final_endpoint", t.FinalEndpoint);
  IfSet(d, "enable_ssl_alert", t.EnableSSLAlert);
  IfSet(d, "follow_redirect", t.FollowRedirect);
  return t;
}

}  // namespace statuscake
