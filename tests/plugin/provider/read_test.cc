// ReadResource: when the read operation runs, the view it gets, and the state
// that comes back; over a scripted resource type and over statuscake_test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../statuscake/fake_sender.h"
#include "../../statuscake/replies.h"
#include "fake_resource.h"
#include "plugin/provider/resource_call.h"
#include "fixtures.h"

namespace plugin {
namespace {

using testing::Attr;
using testing::Decode;
using testing::Dynamic;
using testing::Encode;
using testing::kFakeType;
using testing::kTestType;
using testing::NullOf;
using testing::Num;
using testing::Obj;
using testing::Script;
using testing::Str;
using testing::StrSet;
using testing::Summaries;

// Fixture for the scripted resource type. A test assigns script_->read to choose what the
// operation does, sends a state through Read, then checks the response together with
// script_->calls, which records the operations that ran.
class FakeReadTest : public testing::FakeResourceTest {
 protected:
  // Hands back the builder rather than a finished value, so a test can replace or add attributes
  // before sending. A later Set wins over an earlier one: Current().Set("id", Str("")) sends an
  // empty identifier in place of "7".
  Obj Current() const {
    return Obj(type_).Set("id", Str("7")).Set("name", Str("n")).Set("tags", StrSet({"a"}));
  }
  // Encodes the state with type_ whatever type_name says. A request for an unknown type therefore
  // still carries a well-formed state, and the type name is the one thing left to object to.
  gnplugin5::ReadResource::Response Read(const HostValue& current,
                                         const std::string& type_name = kFakeType) {
    gnplugin5::ReadResource::Request req;
    req.set_type_name(type_name);
    *req.mutable_current_state() = Dynamic(current, type_);
    return testing::Call(ReadResource, *state_, req);
  }
};

// No identifier means there is nothing to look up, so the answer is a null state with no error.
// The three inputs are an empty id, a null id and a state that is null as a whole.
TEST_F(FakeReadTest, WithoutAnIdentifierTheOperationIsNotCalled) {
  for (const HostValue& current :
       {Current().Set("id", Str("")).Build(), Current().Null("id").Build(), NullOf(type_)}) {
    auto resp = Read(current);
    EXPECT_EQ(resp.diagnostics_size(), 0);
    // The single byte 0xc0 is MessagePack's nil. The state is present and null, which differs from
    // the failure cases below, where new_state is not set at all.
    EXPECT_EQ(resp.new_state().msgpack(), "\xc0");
  }
  // Checked after the loop because the script gathers calls over all three reads; one stray call
  // from any of them would show here.
  EXPECT_TRUE(script_->calls.empty());
}

// Covers the three ways an attribute reaches the new state: "state" is written where the prior
// state had nothing, "tags" replaces {"a"}, and "note", "name" and "id" pass through because the
// operation leaves them alone.
TEST_F(FakeReadTest, NewStateIsTheViewsContent) {
  script_->read = [](statuscake::ResourceView& d) {
    EXPECT_EQ(std::get<std::string>(d.value("name")), "n");
    EXPECT_TRUE(d.setValue("state", std::string("ready")).ok());
    // A plain list is accepted for a set attribute. Being empty, it must come back as an empty
    // set, neither as null nor as the previous {"a"}.
    EXPECT_TRUE(d.setValue("tags", std::vector<std::string>{}).ok());
    return base::Status::Ok();
  };
  auto resp = Read(Current().Set("note", Str("kept")));
  ASSERT_EQ(resp.diagnostics_size(), 0);
  EXPECT_EQ(script_->calls, std::vector<std::string>{"read"});
  // The view already holds the identifier when the operation starts; "7" is taken from the current
  // state, not from anything the script did.
  EXPECT_EQ(script_->ids_at_entry, std::vector<std::string>{"7"});
  // Written values as written (no reconciliation), all others unchanged.
  EXPECT_EQ(Decode(resp.new_state(), type_),
            Current().Set("note", Str("kept")).Set("state", Str("ready")).Set("tags", StrSet({})).Build());
}

// Clearing the identifier inside a successful read is how an operation says that the object is
// gone. The attributes still in the view do not matter then: the whole state becomes null, and no
// diagnostic is added.
TEST_F(FakeReadTest, ClearedIdentifierGivesANullState) {
  script_->read = [](statuscake::ResourceView& d) {
    d.setIdentifier("");
    return base::Status::Ok();
  };
  auto resp = Read(Current());
  EXPECT_EQ(resp.diagnostics_size(), 0);
  EXPECT_EQ(resp.new_state().msgpack(), "\xc0");
}

// An identifier set by the operation replaces the "7" that was sent. It is compared as text, so
// the leading zeros of "0007" have to survive.
TEST_F(FakeReadTest, ChangedIdentifierIsTheNewId) {
  script_->read = [](statuscake::ResourceView& d) {
    d.setIdentifier("0007");
    return base::Status::Ok();
  };
  EXPECT_EQ(Attr(Decode(Read(Current()).new_state(), type_), "id"), Str("0007"));
}

// Goes through the ways a read can fail: in the operation, on the type name, on an unknown
// identifier and on a state that does not decode. In each of them new_state stays unset, so a
// caller cannot mistake the outcome for a null state, which would mean that the object is gone.
TEST_F(FakeReadTest, Failures) {
  script_->read = [](statuscake::ResourceView& d) {
    // The write succeeds before the operation returns its error, so the check on has_new_state
    // below also shows that a partly filled view is dropped and not sent back.
    EXPECT_TRUE(d.setValue("state", std::string("partial")).ok());
    return base::Status(base::Error("Error Getting details for 7: Error: gone"));
  };
  auto resp = Read(Current());
  // The status text becomes the diagnostic's summary unchanged, with no prefix added on the way.
  EXPECT_EQ(Summaries(resp.diagnostics()),
            std::vector<std::string>{"Error Getting details for 7: Error: gone"});
  EXPECT_FALSE(resp.has_new_state());

  resp = Read(Current(), "other_thing");
  EXPECT_EQ(Summaries(resp.diagnostics()), std::vector<std::string>{"unknown resource type: other_thing"});
  EXPECT_FALSE(resp.has_new_state());

  // An unknown identifier is not treated like an empty or null one: those give a null state
  // without an error, this gives one diagnostic and no state.
  resp = Read(Current().Unknown("id"));
  ASSERT_EQ(resp.diagnostics_size(), 1);
  EXPECT_FALSE(resp.has_new_state());

  gnplugin5::ReadResource::Request req;
  req.set_type_name(kFakeType);
  // Written as raw bytes because the helper encodes against type_. This is a map with the one
  // member "name" holding the integer 1, so it lacks the other attributes and has a number where a
  // string belongs.
  req.mutable_current_state()->set_msgpack("\x81\xa4name\x01");
  ReadResource(*state_, req, &resp);
  ASSERT_GE(resp.diagnostics_size(), 1);
  EXPECT_FALSE(resp.has_new_state());
  EXPECT_EQ(script_->calls.size(), 1u);  // only the first read ran
}

// Uses its own unconfigured provider state but hands it the fixture's script_. That sharing is
// what lets the last check prove that the operation was not reached.
TEST_F(FakeReadTest, NotConfigured) {
  auto state = testing::FakeState(script_, /*configured=*/false);
  gnplugin5::ReadResource::Request req;
  req.set_type_name(kFakeType);
  *req.mutable_current_state() = Dynamic(Current(), type_);
  gnplugin5::ReadResource::Response resp;
  ReadResource(*state, req, &resp);
  EXPECT_EQ(Summaries(resp.diagnostics()), std::vector<std::string>{std::string(kNotConfigured)});
  EXPECT_FALSE(resp.has_new_state());
  EXPECT_TRUE(script_->calls.empty());
}

// Runs the real statuscake_test read against a canned reply. The prior state and the reply differ
// on purpose, so each checked attribute shows whether the service's value or the stored one wins.
TEST(StatusCakeReadTest, RefreshWritesTheServicesValues) {
  // Shared between the test and the Meta given to the provider, so the test can queue a reply
  // beforehand and look at the requests afterwards.
  auto sender = std::make_shared<statuscake::testing::FakeSender>();
  auto state = testing::StatusCakeState();
  state->SetMeta(std::make_shared<const statuscake::Meta>(statuscake::testing::MetaWith(sender)));
  // A reference into the provider state, so state has to outlive each use of type in this test.
  const HostType& type = *state->ResourceType(kTestType);
  // Overrides two members of the standard reply with blank values: an empty host, and a location
  // list whose one entry is the empty string. The reply has to be queued before ReadResource sends
  // its request.
  sender->ReplyJson(statuscake::testing::DetailReply({{"WebsiteHost", ""}, {"NodeLocations", {""}}}));

  gnplugin5::ReadResource::Request req;
  req.set_type_name(kTestType);
  *req.mutable_current_state() = Dynamic(Obj(type)
                                             .Set("id", Str("1234"))
                                             .Set("test_id", Str("1234"))
                                             .Set("website_host", Str("mine"))
                                             .Set("basic_user", Str("u"))
                                             .Set("contact_group", StrSet({"7"})),
                                         type);
  gnplugin5::ReadResource::Response resp;
  ReadResource(*state, req, &resp);
  // The text after << is evaluated only when the assertion fails. At that point there is at least
  // one diagnostic, so index 0 exists; on success the expression is not run.
  ASSERT_EQ(resp.diagnostics_size(), 0) << Summaries(resp.diagnostics())[0];
  // An ASSERT rather than an EXPECT, because the next check indexes the first request. It also
  // pins that one refresh costs a single request.
  ASSERT_EQ(sender->Requests().size(), 1u);
  EXPECT_EQ(sender->Requests()[0].url,
            std::string(statuscake::testing::kBaseURL) + "/Tests/Details?TestID=1234");
  const HostValue got = Decode(resp.new_state(), type);
  EXPECT_EQ(Attr(got, "id"), Str("1234"));
  // The prior state did not set website_name, check_rate or status_codes, so the values expected
  // for them can come only from the read.
  EXPECT_EQ(Attr(got, "website_name"), Str("service name"));
  EXPECT_EQ(Attr(got, "check_rate"), Num(120));
  EXPECT_EQ(Attr(got, "website_host"), Str("mine"));  // the service reports it empty
  // The reply's list of one empty string has to end as an empty set, not as a set containing "".
  EXPECT_EQ(Attr(got, "node_locations"), StrSet({}));
  EXPECT_EQ(Attr(got, "basic_user"), Str("u"));       // read never writes it
  EXPECT_EQ(Attr(got, "contact_group"), StrSet({"7"}));
  EXPECT_EQ(Attr(got, "status_codes"), Str("200,301"));
}

// An imported resource starts with nothing but the id the user typed. Text that is not a number is
// refused before a request is built, so no reply is queued here and the sender must stay unused.
TEST(StatusCakeReadTest, ImportedIdentifierThatIsNotANumber) {
  auto sender = std::make_shared<statuscake::testing::FakeSender>();
  auto state = testing::StatusCakeState();
  state->SetMeta(std::make_shared<const statuscake::Meta>(statuscake::testing::MetaWith(sender)));
  const HostType& type = *state->ResourceType(kTestType);
  gnplugin5::ReadResource::Request req;
  req.set_type_name(kTestType);
  *req.mutable_current_state() = Dynamic(Obj(type).Set("id", Str("abc")), type);
  gnplugin5::ReadResource::Response resp;
  ReadResource(*state, req, &resp);
  ASSERT_EQ(resp.diagnostics_size(), 1);
  // Looks for the id with its quotes, so the message has to repeat the offending text while the
  // rest of its wording stays free.
  EXPECT_NE(resp.diagnostics(0).summary().find("\"abc\""), std::string::npos)
      << resp.diagnostics(0).summary();
  EXPECT_FALSE(resp.has_new_state());
  EXPECT_TRUE(sender->Requests().empty());
}

}  // namespace
}  // namespace plugin
