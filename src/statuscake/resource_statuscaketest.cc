#include "statuscake/resource_statuscaketest.h"

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/errors.h"
#include "base/log.h"
#include "base/quote.h"
#include "statuscake/test_identifier.h"
#include "statuscake/values.h"

namespace statuscake {
namespace {

using apiclient::Test;

// The field of the service's record that an attribute travels in. `TestID`
// is no attribute's field: test_id holds it as decimal text, which only
// create writes.
struct NoField {};
using Field = std::variant<NoField, std::string Test::*, int32_t Test::*, bool Test::*,
                           double Test::*, std::vector<std::string> Test::*>;

// Which records carry an attribute to the service.
enum class Send {
  kNever,     // in no record
  kAlways,    // create reads it with `value`, update with `valueIfSet`
  kOnCreate,  // computed: create carries the planned value and keeps what the
              // service's record holds; update leaves the field at zero
  kContacts,  // the contacts rule (ApplyContacts): create applies it after
              // every other attribute, update at the first such row
};

// What read writes back from the service's record.
enum class ReadBack {
  kKept,         // nothing: the value of the last create or update stays
  kWritten,      // the field's value; a failed write is not looked at
  kUnlessEmpty,  // the website_host rule (WriteUnlessEmpty)
  kLocations,    // the node_locations rule (WriteLocations)
};

// One attribute: its declaration, its field, and how each operation carries
// it. The rows stand in the one order every operation goes through them.
struct Attribute {
  const char* name;
  AttributeSpec spec;
  Field field;
  Send send;
  ReadBack read_back;
};

// The value type that a field of this type declares.
template <typename F>
constexpr ValueType TypeOf() {
  if constexpr (std::is_same_v<F, std::string>) {
    return ValueType::String;
  } else if constexpr (std::is_same_v<F, int32_t>) {
    return ValueType::Int;
  } else if constexpr (std::is_same_v<F, bool>) {
    return ValueType::Bool;
  } else if constexpr (std::is_same_v<F, double>) {
    return ValueType::Float;
  } else {
    static_assert(std::is_same_v<F, std::vector<std::string>>);
    return ValueType::StringSet;
  }
}

// A row whose declared type is its field's.
template <typename F>
Attribute Row(const char* name, F Test::*field, Mode mode, Send send, ReadBack read_back) {
  Attribute a{name, AttributeSpec{}, field, send, read_back};
  a.spec.type = TypeOf<F>();
  a.spec.mode = mode;
  return a;
}

// A row without a field of its own: in no record, never read back.
Attribute Row(const char* name, ValueType type, Mode mode) {
  Attribute a{name, AttributeSpec{}, NoField{}, Send::kNever, ReadBack::kKept};
  a.spec.type = type;
  a.spec.mode = mode;
  return a;
}

Attribute WithDefault(Attribute a, Value v) {
  a.spec.default_value = std::move(v);
  return a;
}

Attribute ConflictsWith(Attribute a, std::string other) {
  a.spec.conflicts_with.push_back(std::move(other));
  return a;
}

Attribute Deprecated(Attribute a, std::string message) {
  a.spec.deprecated = std::move(message);
  return a;
}

Attribute Sensitive(Attribute a) {
  a.spec.sensitive = true;
  return a;
}

// The attribute table, built once.
const std::vector<Attribute>& Attributes() {
  constexpr Mode kRequired = Mode::Required;
  constexpr Mode kOptional = Mode::Optional;
  constexpr Mode kComputed = Mode::Computed;
  constexpr Send kAlways = Send::kAlways;
  constexpr Send kOnCreate = Send::kOnCreate;
  constexpr Send kContacts = Send::kContacts;
  constexpr ReadBack kKept = ReadBack::kKept;
  constexpr ReadBack kWritten = ReadBack::kWritten;

  static const std::vector<Attribute> rows = {
      Row("test_id", ValueType::String, kComputed),
      Row("website_name", &Test::WebsiteName, kRequired, kAlways, kWritten),
      Row("website_url", &Test::WebsiteURL, kRequired, kAlways, kWritten),
      WithDefault(Row("check_rate", &Test::CheckRate, kOptional, kAlways, kWritten), int32_t{300}),
      ConflictsWith(Row("contact_group", &Test::ContactGroup, kOptional, kContacts, kKept),
                    "contact_id"),
      Deprecated(ConflictsWith(Row("contact_id", &Test::ContactID, kOptional, kContacts, kKept),
                               "contact_group"),
                 "use contact_group instead"),
      Row("test_type", &Test::TestType, kRequired, kAlways, kWritten),
      WithDefault(Row("paused", &Test::Paused, kOptional, kAlways, kWritten), false),
      WithDefault(Row("timeout", &Test::Timeout, kOptional, kAlways, kWritten), int32_t{40}),
      Row("confirmations", &Test::Confirmation, kOptional, kAlways, kWritten),
      Row("port", &Test::Port, kOptional, kAlways, kWritten),
      WithDefault(Row("trigger_rate", &Test::TriggerRate, kOptional, kAlways, kWritten),
                  int32_t{5}),
      Row("custom_header", &Test::CustomHeader, kOptional, kAlways, kWritten),
      Row("user_agent", &Test::UserAgent, kOptional, kAlways, kKept),
      Row("status", &Test::Status, kComputed, kOnCreate, kWritten),
      Row("uptime", &Test::Uptime, kComputed, kOnCreate, kWritten),
      Row("node_locations", &Test::NodeLocations, kOptional, kAlways, ReadBack::kLocations),
      Row("ping_url", &Test::PingURL, kOptional, kAlways, kKept),
      Row("basic_user", &Test::BasicUser, kOptional, kAlways, kKept),
      Sensitive(Row("basic_pass", &Test::BasicPass, kOptional, kAlways, kKept)),
      Row("public", &Test::Public, kOptional, kAlways, kKept),
      Row("logo_image", &Test::LogoImage, kOptional, kAlways, kWritten),
      Row("branding", &Test::Branding, kOptional, kAlways, kKept),
      Row("website_host", &Test::WebsiteHost, kOptional, kAlways, ReadBack::kUnlessEmpty),
      Row("virus", &Test::Virus, kOptional, kAlways, kKept),
      Row("find_string", &Test::FindString, kOptional, kAlways, kWritten),
      Row("do_not_find", &Test::DoNotFind, kOptional, kAlways, kWritten),
      Row("real_browser", &Test::RealBrowser, kOptional, kAlways, kKept),
      Row("test_tags", &Test::TestTags, kOptional, kAlways, kKept),
      Row("status_codes", &Test::StatusCodes, kOptional, kAlways, kWritten),
      Row("use_jar", &Test::UseJar, kOptional, kAlways, kWritten),
      Row("post_raw", &Test::PostRaw, kOptional, kAlways, kWritten),
      Row("final_endpoint", &Test::FinalEndpoint, kOptional, kAlways, kWritten),
      WithDefault(Row("enable_ssl_alert", &Test::EnableSSLAlert, kOptional, kAlways, kWritten),
                  false),
      Row("follow_redirect", &Test::FollowRedirect, kOptional, kAlways, kWritten),
  };
  return rows;
}

std::map<std::string, AttributeSpec> TestSchema() {
  std::map<std::string, AttributeSpec> schema;
  for (const Attribute& a : Attributes()) schema.emplace(a.name, a.spec);
  return schema;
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

// The attribute's value with `value`, in its field's type; a set as the list
// of its elements.
template <typename F>
F ValueOf(ValueReader& in, const char* name) {
  if constexpr (std::is_same_v<F, std::string>) {
    return in.String(name);
  } else if constexpr (std::is_same_v<F, int32_t>) {
    return in.Int(name);
  } else if constexpr (std::is_same_v<F, bool>) {
    return in.Bool(name);
  } else if constexpr (std::is_same_v<F, double>) {
    return in.Float(name);
  } else {
    static_assert(std::is_same_v<F, std::vector<std::string>>);
    return castSetToSliceStrings(in.Set(name).List());
  }
}

// Puts the attribute's value into `field` when the view reports it set;
// returns whether it did.
template <typename F>
bool IfSet(ValueReader& in, const char* name, F& field) {
  return in.IfSet(name, field);
}
bool IfSet(ValueReader& in, const char* name, std::vector<std::string>& field) {
  StringSet set;
  if (!in.IfSet(name, set)) return false;
  field = castSetToSliceStrings(set.List());
  return true;
}

// Create's read of one attribute into its field.
void TakeValue(ValueReader& in, const Attribute& a, Test& t) {
  std::visit(
      [&](auto field) {
        if constexpr (!std::is_same_v<decltype(field), NoField>) {
          t.*field = ValueOf<std::remove_reference_t<decltype(t.*field)>>(in, a.name);
        }
      },
      a.field);
}

// Update's read of one attribute into its field, when set; returns whether
// it was.
bool TakeIfSet(ValueReader& in, const Attribute& a, Test& t) {
  return std::visit(
      [&](auto field) {
        if constexpr (std::is_same_v<decltype(field), NoField>) {
          return false;
        } else {
          return IfSet(in, a.name, t.*field);
        }
      },
      a.field);
}

// The field's value in `t`, as a value to write.
Value FieldValue(const Attribute& a, const Test& t) {
  return std::visit(
      [&](auto field) -> Value {
        if constexpr (std::is_same_v<decltype(field), NoField>) {
          return ZeroValue(a.spec.type);
        } else {
          return t.*field;
        }
      },
      a.field);
}

// The contacts rule: the first contacts attribute, in table order, that the
// view reports set fills its field; the others stay empty. (The contact
// groups when set, else the single contact when set, never both.)
void ApplyContacts(ValueReader& in, Test& t) {
  for (const Attribute& a : Attributes()) {
    if (a.send == Send::kContacts && TakeIfSet(in, a, t)) return;
  }
}

// The website_host rule: a text the service reports empty does not replace
// the value the instance has.
void WriteUnlessEmpty(ResourceView& d, const Attribute& a, const Test& t) {
  const bool empty = std::visit(
      [&](auto field) {
        if constexpr (std::is_same_v<decltype(field), NoField>) {
          return true;
        } else {
          return t.*field == std::remove_reference_t<decltype(t.*field)>{};
        }
      },
      a.field);
  if (!empty) (void)d.setValue(a.name, FieldValue(a, t));
}

// The node_locations rule: the service reports "no locations" as one empty
// text; a failed write ends the read.
base::Status WriteLocations(ResourceView& d, const Attribute& a, const Test& t) {
  Value v = FieldValue(a, t);
  if (auto* list = std::get_if<std::vector<std::string>>(&v);
      list != nullptr && list->size() == 1 && (*list)[0].empty()) {
    list->clear();
  }
  if (base::Status s = d.setValue(a.name, std::move(v)); !s.ok()) {
    return s.error().WithPrefix("[WARN] Error setting node locations: ");
  }
  return base::Status::Ok();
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

base::Status CreateTest(ResourceView& d, const Meta& meta) {
  ASSIGN_OR_RETURN(apiclient::Client * client, ClientOf(meta));

  // Every attribute the record carries, with `value`, then the contacts.
  ValueReader in(d);
  Test t;
  t.TestID = 0;
  for (const Attribute& a : Attributes()) {
    if (a.send == Send::kAlways || a.send == Send::kOnCreate) TakeValue(in, a, t);
  }
  ApplyContacts(in, t);
  RETURN_IF_ERROR(in.status());

  base::LogLine("[DEBUG] Creating new StatusCake Test: " + t.WebsiteName);

  base::Result<apiclient::Test> created = client->Tests().Update(t);
  // A test the service reports as created is tracked even when the rest of
  // its reply is unreadable; otherwise the next apply would make another.
  std::optional<base::Error> reply_problem;
  Test r = t;
  if (created.ok()) {
    r = std::move(created).value();
  } else if (const auto* accepted = created.error().As<apiclient::acceptedUpdateError>()) {
    r.TestID = accepted->InsertID;
    reply_problem = created.error().WithPrefix("Error creating StatusCake Test: ");
  } else {
    return created.error().WithPrefix("Error creating StatusCake Test: ");
  }

  // With values of the declared types these writes cannot fail.
  (void)d.setValue("test_id", FormatTestID(r.TestID));
  for (const Attribute& a : Attributes()) {
    if (a.send == Send::kOnCreate) (void)d.setValue(a.name, FieldValue(a, r));
  }
  d.setIdentifier(FormatTestID(r.TestID));

  base::Status read = ReadTest(d, meta);
  if (!reply_problem) return read;
  if (read.ok()) return *reply_problem;
  return base::Error(reply_problem->message() + "; " + read.error().message());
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
  const Test& t = detail.value();

  for (const Attribute& a : Attributes()) {
    switch (a.read_back) {
      case ReadBack::kKept:
        break;
      case ReadBack::kWritten:
        (void)d.setValue(a.name, FieldValue(a, t));
        break;
      case ReadBack::kUnlessEmpty:
        WriteUnlessEmpty(d, a, t);
        break;
      case ReadBack::kLocations:
        RETURN_IF_ERROR(WriteLocations(d, a, t));
        break;
    }
  }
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

base::Result<apiclient::Test> getStatusCakeTestInput(ResourceView& d) {
  const std::string id = d.identifier();
  base::Result<int32_t> number = ParseTestID(id);
  if (!number.ok()) base::LogLine("[DEBUG] Error Parsing StatusCake TestID: " + id);

  // Every attribute update carries, with `valueIfSet`, in table order; the
  // contacts rule where its first attribute stands.
  ValueReader in(d);
  Test t;
  t.TestID = number.ok() ? number.value() : 0;
  bool contacts_applied = false;
  for (const Attribute& a : Attributes()) {
    switch (a.send) {
      case Send::kNever:
      case Send::kOnCreate:
        break;
      case Send::kAlways:
        TakeIfSet(in, a, t);
        break;
      case Send::kContacts:
        if (!contacts_applied) ApplyContacts(in, t);
        contacts_applied = true;
        break;
    }
  }
  RETURN_IF_ERROR(in.status());
  return t;
}

}  // namespace statuscake
