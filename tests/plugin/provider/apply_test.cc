// ApplyResourceChange: dispatch to create, update and delete, the view each
// operation gets, the reconciliation of results, and what a failure returns;
// over a scripted resource type and over statuscake_test with a fake sender.
#include "plugin/provider/apply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../statuscake/fake_sender.h"
#include "../../statuscake/replies.h"
#include "fake_resource.h"
#include "plugin/codec/msgpack.h"
#include "plugin/provider/changes.h"
#include "plugin/provider/dynamic.h"
#include "plugin/provider/resource_call.h"
#include "fixtures.h"

namespace plugin {
namespace {

using statuscake::StringSet;
using testing::Attr;
using testing::Decode;
using testing::Dynamic;
using testing::Encode;
using testing::kFakeType;
using testing::kTestType;
using testing::NullOf;
using testing::Num;
using testing::Dbl;
using testing::Bool;
using testing::Obj;
using testing::Script;
using testing::Str;
using testing::StrSet;
using testing::Summaries;
using testing::UnknownOf;

// The private data that both Apply helpers send unless a test passes its own: a JSON object whose
// one member is an empty object. FailuresBeforeTheOperationReturnThePriorBytes swaps the inner
// object for an array to get the refusal.
constexpr char kShim[] = R"({"_new_extra_shim":{}})";

// The same value as `bytes` with the first "size" integer widened to uint 32,
// so that only a byte-for-byte copy gives these bytes back.
std::string Widened(std::string bytes, int64_t size) {
  // In msgpack 0xa4 opens a string of four bytes, and an integer from 0 to 127 is one byte with
  // that value. Size 20 is therefore found as a4, the letters of "size", 14. A size outside 0 to
  // 127 has another form and would not be found.
  const std::string shortest = std::string("\xa4size", 5) + static_cast<char>(size);
  const size_t at = bytes.find(shortest);
  // A gtest ASSERT can only be used in a function that returns void, so a missing pattern is
  // recorded here and the bytes go back unchanged by the next line.
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return bytes;
  // 0xce marks a uint 32 with four big-endian bytes, so 20 becomes ce 00 00 00 14. The explicit
  // length 9 is needed because a string built from the bare literal would stop at the first zero
  // byte.
  std::string wide = std::string("\xa4size\xce\x00\x00\x00", 9) + static_cast<char>(size);
  bytes.replace(at, shortest.size(), wide);
  return bytes;
}

// Tests set a callback on script_ for the operation they expect, send a request through the
// handler, then read back from script_ which operations ran and with which identifier. type_,
// script_ and state_ come from the base fixture.
class FakeApplyTest : public testing::FakeResourceTest {
 protected:
  // A stored object with an identifier, so that a non-null plan against it leads to update. Its
  // size of 20 differs from the default of 10, which lets a test tell the stored value from the
  // default. It returns the builder, so a test can change single attributes before use.
  Obj Prior() const {
    return Obj(type_)
        .Set("id", Str("7"))
        .Set("name", Str("old"))
        .Set("size", Num(20))
        .Set("note", Str("x"))
        .Set("tags", StrSet({"a"}))
        .Set("state", Str("ready"))
        .Set("score", Dbl(1.5));
  }

  // A null `prior` asks for a create and a null `planned` for a destroy. The planned value is also
  // sent as the configuration, so unknowns in the plan appear there too.
  gnplugin5::ApplyResourceChange::Response Apply(const HostValue& prior, const HostValue& planned,
                                                 std::string priv = kShim) {
    gnplugin5::ApplyResourceChange::Request req;
    req.set_type_name(kFakeType);
    *req.mutable_prior_state() = Dynamic(prior, type_);
    *req.mutable_planned_state() = Dynamic(planned, type_);
    *req.mutable_config() = Dynamic(planned, type_);
    req.set_planned_private(std::move(priv));
    return testing::Call(ApplyResourceChange, *state_, req);
  }
};

// The callback copies what it reads into locals and the checks follow after the call, so one run
// covers both the view given to create and the state built from its writes.
TEST_F(FakeApplyTest, CreateReadsPlannedValuesAndKeepsPlannedSets) {
  std::string name_read, state_read, id_read;
  // Starts at a value the plan does not hold, so the 10 checked below can only have been read by
  // the callback.
  int32_t size_read = -1;
  script_->create = [&](statuscake::ResourceView& d) {
    name_read = std::get<std::string>(d.value("name"));
    // std::get throws when the value holds another type, so this also checks that the number
    // arrives as a 32-bit integer.
    size_read = std::get<int32_t>(d.value("size"));
    state_read = std::get<std::string>(d.value("state"));
    d.setIdentifier("7");
    EXPECT_TRUE(d.setValue("state", std::string("ready")).ok());
    EXPECT_TRUE(d.setValue("tags", std::vector<std::string>{"a", "b"}).ok());
    return base::Status::Ok();
  };
  // `id`, `state` and `score` are the unknowns: create sets the first two and leaves `score`
  // alone, which gives one attribute for each outcome of an unknown.
  const HostValue planned = Obj(type_)
                                .Set("name", Str("n"))
                                .Set("size", Num(10))
                                .Set("tags", StrSet({"a"}))
                                .Unknown("id")
                                .Unknown("state")
                                .Unknown("score");
  auto resp = Apply(NullOf(type_), planned);
  // gtest evaluates the streamed text only when the assertion fails. At that point there is at
  // least one diagnostic, so index 0 exists.
  ASSERT_EQ(resp.diagnostics_size(), 0) << Summaries(resp.diagnostics())[0];
  EXPECT_EQ(script_->calls, std::vector<std::string>{"create"});
  // The identifier is unknown in the plan, and create must see it as empty.
  EXPECT_EQ(script_->ids_at_entry, std::vector<std::string>{""});
  EXPECT_EQ(name_read, "n");
  EXPECT_EQ(size_read, 10);
  EXPECT_EQ(state_read, "");  // planned unknown reads as the zero value
  // The next line dereferences the pointer, so a null one has to end the test here. any_cast in
  // turn throws if the stored object is not a string.
  ASSERT_NE(script_->meta, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*script_->meta), "fake client");

  const HostValue expected = Obj(type_)
                                 .Set("id", Str("7"))
                                 .Set("name", Str("n"))
                                 .Set("size", Num(10))
                                 .Set("tags", StrSet({"a"}))  // planned {a}, written {a, b}
                                 .Set("state", Str("ready"));  // score: unknown, not written: null
  EXPECT_EQ(Decode(resp.new_state(), type_), expected) << Describe(Decode(resp.new_state(), type_));
  // A successful apply answers with the JSON text null and does not echo the private data it was
  // sent.
  EXPECT_EQ(resp.private_(), "null");
  EXPECT_TRUE(resp.legacy_type_system());
}

// The identifier decides whether an object exists. Create writes `state` but never calls
// setIdentifier, so the "half" is dropped along with the rest of the plan and only the error
// remains.
TEST_F(FakeApplyTest, CreateFailingBeforeTheIdentifierLeavesNoObject) {
  script_->create = [](statuscake::ResourceView& d) {
    EXPECT_TRUE(d.setValue("state", std::string("half")).ok());
    return base::Status(base::Error("Error creating thing: refused"));
  };
  auto resp = Apply(NullOf(type_), Obj(type_).Set("name", Str("n")).Unknown("id"));
  ASSERT_EQ(resp.diagnostics_size(), 1);
  EXPECT_EQ(resp.diagnostics(0).severity(), gnplugin5::Diagnostic::ERROR);
  EXPECT_EQ(resp.diagnostics(0).summary(), "Error creating thing: refused");
  EXPECT_FALSE(resp.diagnostics(0).has_attribute());
  // 0xc0 is msgpack's nil, a single byte: the encoded null object.
  EXPECT_EQ(resp.new_state().msgpack(), "\xc0");
  EXPECT_FALSE(resp.legacy_type_system());
  EXPECT_TRUE(resp.private_().empty());
}

// The same kind of failure once the identifier is set: the answer carries the error and a state
// together. That state combines the identifier and "half" from the callback with the planned name,
// so the created object is not lost.
TEST_F(FakeApplyTest, CreateFailingAfterTheIdentifierKeepsTheObject) {
  script_->create = [](statuscake::ResourceView& d) {
    d.setIdentifier("7");
    EXPECT_TRUE(d.setValue("state", std::string("half")).ok());
    return base::Status(base::Error("Error Getting details for 7: Error: timeout"));
  };
  auto resp = Apply(NullOf(type_), Obj(type_).Set("name", Str("n")).Unknown("id").Unknown("state"));
  EXPECT_EQ(Summaries(resp.diagnostics()),
            std::vector<std::string>{"Error Getting details for 7: Error: timeout"});
  const HostValue got = Decode(resp.new_state(), type_);
  EXPECT_EQ(Attr(got, "id"), Str("7"));
  EXPECT_EQ(Attr(got, "state"), Str("half"));
  EXPECT_EQ(Attr(got, "name"), Str("n"));
  EXPECT_TRUE(resp.legacy_type_system());
  EXPECT_EQ(resp.private_(), "null");
}

// A prior object is present, but its identifier is "", which counts as not created: the handler
// picks create over update, and the new state takes the identifier "8" from the callback.
TEST_F(FakeApplyTest, CreateWhenThePriorIdentifierIsEmpty) {
  script_->create = [](statuscake::ResourceView& d) {
    d.setIdentifier("8");
    return base::Status::Ok();
  };
  auto resp = Apply(Prior().Set("id", Str("")), Prior().Set("id", Str("")));
  EXPECT_EQ(script_->calls, std::vector<std::string>{"create"});
  EXPECT_EQ(Attr(Decode(resp.new_state(), type_), "id"), Str("8"));
}

TEST_F(FakeApplyTest, UpdateReadsPriorOverlaidWithPlannedChanges) {
  // Kept as whole values and not unwrapped, so the comparisons below check the type as well as the
  // content.
  statuscake::Value name, note, tags, state, size;
  script_->update = [&](statuscake::ResourceView& d) {
    name = d.value("name");
    note = d.value("note");
    tags = d.value("tags");
    state = d.value("state");
    size = d.value("size");
    return base::Status::Ok();
  };
  // Each change takes another path into the view: `name` goes from "old" to "new", `note` from "x"
  // to "", `tags` from {a} to the empty set, `size` from 20 to the default 10, and the unknown
  // `state` from "ready" to "".
  const HostValue planned =
      Prior().Set("name", Str("new")).Null("note").Null("tags").Null("size").Unknown("state");
  auto resp = Apply(Prior(), planned);
  ASSERT_EQ(resp.diagnostics_size(), 0);
  EXPECT_EQ(script_->calls, std::vector<std::string>{"update"});
  EXPECT_EQ(script_->ids_at_entry, std::vector<std::string>{"7"});
  EXPECT_EQ(name, statuscake::Value(std::string("new")));
  EXPECT_EQ(note, statuscake::Value(std::string()));  // removed
  EXPECT_EQ(tags, statuscake::Value(StringSet()));    // removed
  EXPECT_EQ(size, statuscake::Value(int32_t{10}));    // null planned: the default
  EXPECT_EQ(state, statuscake::Value(std::string()));  // planned unknown

  // The removed set is planned empty by the change rules, and reconciled
  // back to the planned null; the unknown state, not written, ends null.
  const HostValue got = Decode(resp.new_state(), type_);
  // `size` ends as the default 10, neither the stored 20 nor the planned null. `id` and `score`
  // were not touched and carry over from the prior state.
  EXPECT_EQ(got, Prior()
                     .Set("name", Str("new"))
                     .Null("note")
                     .Null("tags")
                     .Set("size", Num(10))
                     .Null("state")
                     .Build())
      << Describe(got);
  EXPECT_TRUE(resp.legacy_type_system());
  EXPECT_EQ(resp.private_(), "null");
}

// Equal prior and planned states do not let the handler skip the operation: it is still called
// once, and the state comes out as it went in.
TEST_F(FakeApplyTest, UpdateIsCalledWhenNothingChanges) {
  auto resp = Apply(Prior(), Prior());
  EXPECT_EQ(script_->calls, std::vector<std::string>{"update"});
  EXPECT_EQ(Decode(resp.new_state(), type_), Prior().Build());
}

TEST_F(FakeApplyTest, UpdateErrorReturnsThePriorBytes) {
  // A failed update changed nothing in the service: whatever the operation
  // wrote, the answer is the prior state as sent, so the change is planned
  // again.
  script_->update = [](statuscake::ResourceView& d) {
    EXPECT_TRUE(d.setValue("state", std::string("updating")).ok());
    return base::Status(base::Error("Error Updating thing: HTTP error: 500 - 500 Internal Server Error"));
  };
  const std::string prior = Widened(Encode(Prior(), type_), 20);
  // Built by hand because Apply encodes the prior state itself, which would lose the widened
  // integer.
  gnplugin5::ApplyResourceChange::Request req;
  req.set_type_name(kFakeType);
  req.mutable_prior_state()->set_msgpack(prior);
  *req.mutable_planned_state() = Dynamic(Prior().Set("note", Str("y")), type_);
  req.set_planned_private(kShim);
  auto resp = testing::Call(ApplyResourceChange, *state_, req);
  EXPECT_EQ(script_->calls, std::vector<std::string>{"update"});
  EXPECT_EQ(Summaries(resp.diagnostics()),
            std::vector<std::string>{
                "Error Updating thing: HTTP error: 500 - 500 Internal Server Error"});
  // Neither the planned note "y" nor the "updating" written by the callback may show up here.
  EXPECT_EQ(resp.new_state().msgpack(), prior);
  EXPECT_TRUE(resp.legacy_type_system());
  // The private data stays unset, in contrast to a create that fails after its identifier is set,
  // which answers "null".
  EXPECT_TRUE(resp.private_().empty());
}

// An update can report that its object is gone by clearing the identifier. The call still
// succeeds, but the answer has the same form as for an object that never existed: nil state, no
// legacy flag, no private data.
TEST_F(FakeApplyTest, OperationClearingTheIdentifierGivesANullState) {
  script_->update = [](statuscake::ResourceView& d) {
    d.setIdentifier("");
    return base::Status::Ok();
  };
  auto resp = Apply(Prior(), Prior());
  EXPECT_EQ(resp.new_state().msgpack(), "\xc0");
  EXPECT_FALSE(resp.legacy_type_system());
  EXPECT_TRUE(resp.private_().empty());
}

TEST_F(FakeApplyTest, Destroy) {
  // One destroy request: the prior state sent, the result the scripted delete returns, and what
  // must come of it. An empty `calls` means that delete must not be reached at all, as with an
  // empty identifier or a null prior.
  struct Case {
    const char* what;
    HostValue prior;
    base::Status result;
    std::vector<std::string> calls;
    std::vector<std::string> summaries;
    bool keeps_prior;  // the object still exists: the prior bytes come back
  };
  const std::vector<Case> cases = {
      {"delete succeeds", Prior(), base::Status::Ok(), {"delete"}, {}, false},
      {"delete fails", Prior(), base::Error("HTTP error: 500 - 500 Internal Server Error"),
       {"delete"}, {"HTTP error: 500 - 500 Internal Server Error"}, true},
      {"empty identifier", Prior().Set("id", Str("")), base::Status::Ok(), {}, {}, false},
      {"null prior", NullOf(type_), base::Status::Ok(), {}, {}, false},
  };
  for (const Case& c : cases) {
    // script_ is shared by the cases, so calls recorded by the previous one have to go first.
    script_->calls.clear();
    // Declared inside the loop so that it starts empty for each case. It is checked only where
    // delete is expected, since otherwise the callback does not run and it stays empty.
    std::string name_read;
    script_->del = [&](statuscake::ResourceView& d) {
      name_read = std::get<std::string>(d.value("name"));
      return c.result;
    };
    // A null object has no "size" entry, and Widened would record a test failure when it did not
    // find one.
    const std::string prior =
        c.prior.IsNull() ? Encode(c.prior, type_) : Widened(Encode(c.prior, type_), 20);
    gnplugin5::ApplyResourceChange::Request req;
    req.set_type_name(kFakeType);
    req.mutable_prior_state()->set_msgpack(prior);
    *req.mutable_planned_state() = Dynamic(NullOf(type_), type_);
    auto resp = testing::Call(ApplyResourceChange, *state_, req);
    EXPECT_EQ(script_->calls, c.calls) << c.what;
    if (!c.calls.empty()) {
      EXPECT_EQ(name_read, "old") << c.what;
    }
    EXPECT_EQ(Summaries(resp.diagnostics()), c.summaries) << c.what;
    EXPECT_EQ(resp.new_state().msgpack(), c.keeps_prior ? prior : std::string("\xc0")) << c.what;
    // A destroy leaves the legacy flag unset even when it fails and the prior state comes back,
    // unlike a failed update, which sets it.
    EXPECT_FALSE(resp.legacy_type_system()) << c.what;
    EXPECT_TRUE(resp.private_().empty()) << c.what;
  }
}

TEST_F(FakeApplyTest, FailuresBeforeTheOperationReturnThePriorBytes) {
  const std::string prior = Widened(Encode(Prior(), type_), 20);
  // Each request is the valid one from `base` with one thing changed, or is sent to a provider
  // that is not configured, so the single expected summary can be traced to that one cause.
  struct Case {
    const char* what;
    gnplugin5::ApplyResourceChange::Request req;
    bool configured;
    std::string summary;
  };
  auto base = [&]() {
    gnplugin5::ApplyResourceChange::Request req;
    req.set_type_name(kFakeType);
    req.mutable_prior_state()->set_msgpack(prior);
    *req.mutable_planned_state() = Dynamic(Prior().Set("note", Str("y")), type_);
    req.set_planned_private(kShim);
    return req;
  };
  std::vector<Case> cases;
  {
    auto req = base();
    req.set_type_name("other_thing");
    cases.push_back({"unknown type", req, true, "unknown resource type: other_thing"});
  }
  cases.push_back({"not configured", base(), false, std::string(kNotConfigured)});
  {
    // A null plan asks for a destroy. Configuration is required for that as well, not just for
    // create and update.
    auto req = base();
    *req.mutable_planned_state() = Dynamic(NullOf(type_), type_);
    cases.push_back({"destroy, not configured", req, false, std::string(kNotConfigured)});
  }
  {
    auto req = base();
    // 0x87 opens a msgpack map of seven entries, one for each attribute of the fake type, but no
    // entry follows, so decoding runs out of input.
    req.mutable_planned_state()->set_msgpack("\x87");
    cases.push_back({"planned state cut short", req, true, std::string(kEndOfInput)});
  }
  {
    auto req = base();
    // A missing field is not the same as an encoded null: the null would ask for a destroy, while
    // the missing value is refused.
    req.clear_planned_state();
    cases.push_back({"planned state missing", req, true, std::string(kNoValue)});
  }
  {
    // An unknown `note` is refused although an unknown `state` is accepted in the update test
    // above: `note` is set from configuration, so nothing would fill it in during the operation.
    auto req = base();
    *req.mutable_planned_state() = Dynamic(Prior().Unknown("note"), type_);
    cases.push_back({"configurable value unknown", req, true,
                     "the planned value is not known; it must be known to apply"});
  }
  {
    // The set itself is known and so is its element "a"; one unknown element inside is enough for
    // the refusal, so the check has to look into sets.
    auto req = base();
    *req.mutable_planned_state() =
        Dynamic(Prior().Set("tags", HostValue::Set(HostType::String(), {Str("a"), UnknownOf(HostType::String())})), type_);
    cases.push_back({"set element unknown", req, true,
                     "the planned value is not known; it must be known to apply"});
  }
  {
    auto req = base();
    // Valid JSON with the expected member name, but an array where an object is required. This
    // gives a more specific message than the next case, which is not JSON.
    req.set_planned_private("{\"_new_extra_shim\":[]}");
    cases.push_back({"extra values not an object", req, true,
                     "invalid private data: \"_new_extra_shim\" is not a JSON object"});
  }
  {
    auto req = base();
    req.set_planned_private("\x01");
    cases.push_back({"private not JSON", req, true, "invalid private data: not valid JSON"});
  }
  for (const Case& c : cases) {
    // The state is built anew because `configured` differs between cases, while script_ is passed
    // to each of them. Clearing its calls makes the empty check below speak for the current case
    // alone.
    script_->calls.clear();
    auto state = testing::FakeState(script_, c.configured);
    auto resp = testing::Call(ApplyResourceChange, *state, c.req);
    EXPECT_EQ(Summaries(resp.diagnostics()), std::vector<std::string>{c.summary}) << c.what;
    // For the unknown type there is no resource type to decode the prior state with, so the answer
    // has to come from the bytes as received.
    EXPECT_EQ(resp.new_state().msgpack(), prior) << c.what;
    EXPECT_TRUE(script_->calls.empty()) << c.what;
    EXPECT_FALSE(resp.legacy_type_system()) << c.what;
    EXPECT_TRUE(resp.private_().empty()) << c.what;
  }
}

TEST_F(FakeApplyTest, PrivateDataForms) {
  // Empty text, JSON null, an empty object, the usual object and an object with only another
  // member are each accepted, and the apply goes on to the update.
  for (const char* priv : {"", "null", "{}", kShim, R"({"schema_version":"0"})"}) {
    script_->calls.clear();
    auto resp = Apply(Prior(), Prior(), priv);
    EXPECT_EQ(resp.diagnostics_size(), 0) << priv;
    EXPECT_EQ(script_->calls, std::vector<std::string>{"update"}) << priv;
  }
}

// The reconciliation table, attribute by attribute.
TEST_F(FakeApplyTest, ReconcileTable) {
  // Calls Reconcile directly, without a request, using rules built from the fake resource's
  // definition and its host type.
  const ChangeRules rules(state_->definition().resources.at(kFakeType), type_);
  struct Case {
    const char* what;
    const char* name;
    HostValue planned;
    HostValue result;
    HostValue reconciled;
  };
  const HostType S = HostType::String();
  const HostType SS = HostType::Set(S);
  // A known planned set wins over any result listed here: {a} stays {a} against {a, b}, empty and
  // null alike. A known primitive yields to a differing result, "a" to "b", but a planned ""
  // survives a null one. Where the plan is null or unknown the result is taken, except that an
  // empty set under a null plan becomes null.
  const std::vector<Case> cases = {
      {"unknown, written", "state", HostValue::Unknown(S), Str("ok"), Str("ok")},
      {"unknown, not written", "state", HostValue::Unknown(S), NullOf(S), NullOf(S)},
      {"null set, result empty", "tags", NullOf(SS), StrSet({}), NullOf(SS)},
      {"null set, result with elements", "tags", NullOf(SS), StrSet({"a"}), StrSet({"a"})},
      {"null primitive", "note", NullOf(S), Str("x"), Str("x")},
      {"known set, result differs", "tags", StrSet({"a"}), StrSet({"a", "b"}), StrSet({"a"})},
      {"known set, result empty", "tags", StrSet({"a"}), StrSet({}), StrSet({"a"})},
      {"known empty set, result null", "tags", StrSet({}), NullOf(SS), StrSet({})},
      {"known primitive, result null", "note", Str(""), NullOf(S), Str("")},
      {"known primitive, result differs", "note", Str("a"), Str("b"), Str("b")},
  };
  for (const Case& c : cases) {
    // The result is the second argument and the plan the third, the reverse of the field order in
    // Case.
    const HostValue got = Reconcile(rules, Prior().Set(c.name, c.result), Prior().Set(c.name, c.planned));
    EXPECT_EQ(Attr(got, c.name), c.reconciled) << c.what << ": " << Describe(Attr(got, c.name));
    // `name` is "old" on both sides, so a change here would mean that reconciling one attribute
    // had touched another.
    EXPECT_EQ(Attr(got, "name"), Str("old")) << c.what;
  }
}

// statuscake_test through a fake sender.
class StatusCakeApplyTest : public ::testing::Test {
 protected:
  // type_ is initialized through state_, and members are initialized in the order of their
  // declaration, so state_ must stay declared before type_.
  StatusCakeApplyTest()
      : sender_(std::make_shared<statuscake::testing::FakeSender>()),
        state_(testing::StatusCakeState()),
        type_(*state_->ResourceType(kTestType)) {
    // Setting the meta is what makes this provider configured, and it ties the operations to
    // sender_. NotConfiguredSendsNothing uses a state on which this was not done.
    state_->SetMeta(std::make_shared<const statuscake::Meta>(statuscake::testing::MetaWith(sender_)));
  }

  Obj Config() const {
    return Obj(type_)
        .Set("website_name", Str("service name"))
        .Set("website_url", Str("https://service.example/health"))
        .Set("test_type", Str("HTTP"))
        .Set("contact_group", StrSet({"7"}));
  }
  // What a create of Config() leaves, given DetailReply().
  HostValue Created() const {
    // The caller must first queue an update reply and a detail reply, in that order. The create
    // leaves two requests recorded, so in tests that begin with Created() the next request is at
    // index 2.
    return Decode(CreateFromConfig().new_state(), type_);
  }

  // Runs the proposal through the provider's own planning handler, so the tests apply what the
  // provider would plan and not a plan written by hand. A null `prior` plans a create.
  HostValue PlanFor(const HostValue& prior, const HostValue& proposed) {
    gnplugin5::PlanResourceChange::Request req;
    req.set_type_name(kTestType);
    *req.mutable_prior_state() = Dynamic(prior, type_);
    *req.mutable_proposed_new_state() = Dynamic(proposed, type_);
    auto resp = testing::Call(PlanResourceChange, *state_, req);
    EXPECT_EQ(resp.diagnostics_size(), 0);
    return Decode(resp.planned_state(), type_);
  }
  gnplugin5::ApplyResourceChange::Response Apply(const HostValue& prior, const HostValue& planned) const {
    gnplugin5::ApplyResourceChange::Request req;
    req.set_type_name(kTestType);
    *req.mutable_prior_state() = Dynamic(prior, type_);
    *req.mutable_planned_state() = Dynamic(planned, type_);
    req.set_planned_private(kShim);
    return testing::Call(ApplyResourceChange, *state_, req);
  }
  gnplugin5::ApplyResourceChange::Response CreateFromConfig() const {
    // PlanFor is not const, while Created and this method are. The fixture object itself is not a
    // const object, so casting the const away is well defined.
    auto* self = const_cast<StatusCakeApplyTest*>(this);
    return Apply(NullOf(type_), self->PlanFor(NullOf(type_), Config()));
  }

  // Shared with the provider's meta, so a test can queue replies before a call and read the
  // recorded requests after it.
  std::shared_ptr<statuscake::testing::FakeSender> sender_;
  std::unique_ptr<ProviderState> state_;
  HostType type_;
};

TEST_F(StatusCakeApplyTest, CreateSendsTheFormAndReadsTheDetail) {
  // Replies are used up in the order they are queued: this one answers the PUT and the next one
  // the GET for the details.
  sender_->ReplyJson(statuscake::testing::UpdateReply(1234));
  sender_->ReplyJson(statuscake::testing::DetailReply());
  auto resp = CreateFromConfig();
  ASSERT_EQ(resp.diagnostics_size(), 0) << Summaries(resp.diagnostics())[0];
  const auto requests = sender_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].url, std::string(statuscake::testing::kBaseURL) + "/Tests/Update");
  // Config() leaves `check_rate` out, so the 300 in the form was not taken from the configuration.
  // The state checked below holds 120 because the detail read comes after the PUT.
  EXPECT_EQ(statuscake::testing::FormValue(*requests[0].body, "CheckRate"), "300");
  // "<absent>" is what FormValue gives for a field that is not in the form. A create has no
  // identifier to send yet; InPlaceUpdateSendsTheStoredIdentifier checks the opposite case.
  EXPECT_EQ(statuscake::testing::FormValue(*requests[0].body, "TestID"), "<absent>");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].url, std::string(statuscake::testing::kBaseURL) + "/Tests/Details?TestID=1234");

  const HostValue got = Decode(resp.new_state(), type_);
  EXPECT_EQ(Attr(got, "id"), Str("1234"));
  EXPECT_EQ(Attr(got, "test_id"), Str("1234"));
  EXPECT_EQ(Attr(got, "status"), Str("Up"));
  EXPECT_EQ(Attr(got, "uptime"), Dbl(99.5));
  EXPECT_EQ(Attr(got, "check_rate"), Num(120));  // the service's value
  EXPECT_EQ(Attr(got, "website_host"), Str("host-a"));
  EXPECT_EQ(Attr(got, "node_locations"), StrSet({"UK1", "US2"}));
  EXPECT_EQ(Attr(got, "contact_group"), StrSet({"7"}));
  EXPECT_TRUE(Attr(got, "basic_user").IsNull());
  // No unknown may be left after an apply: what neither the plan nor the service supplies, such as
  // `basic_user`, ends null.
  EXPECT_TRUE(got.IsWhollyKnown());
  EXPECT_TRUE(resp.legacy_type_system());
  EXPECT_EQ(resp.private_(), "null");
}

TEST_F(StatusCakeApplyTest, CreateRefusedByTheServiceLeavesNoObject) {
  sender_->Reply(statuscake::testing::HttpReply(500, "500 Internal Server Error", "oops"));
  auto resp = CreateFromConfig();
  EXPECT_EQ(Summaries(resp.diagnostics()),
            std::vector<std::string>{
                "Error creating StatusCake Test: HTTP error: 500 - 500 Internal Server Error"});
  EXPECT_EQ(resp.new_state().msgpack(), "\xc0");
  EXPECT_FALSE(resp.legacy_type_system());
  // The refused PUT is the only request. Without an identifier there are no details to read.
  EXPECT_EQ(sender_->Requests().size(), 1u);
}

// The PUT succeeds and yields 1234, then the GET fails. The test exists in the service by now, so
// the state has to keep its identifier, with the planned values standing in for the details that
// were not read.
TEST_F(StatusCakeApplyTest, CreateWhoseClosingReadFailsKeepsTheIdentifier) {
  sender_->ReplyJson(statuscake::testing::UpdateReply(1234));
  sender_->Reply(statuscake::testing::HttpReply(500, "500 Internal Server Error", ""));
  auto resp = CreateFromConfig();
  EXPECT_EQ(Summaries(resp.diagnostics()),
            std::vector<std::string>{"Error Getting StatusCake Test Details for 1234: Error: "
                                     "HTTP error: 500 - 500 Internal Server Error"});
  const HostValue got = Decode(resp.new_state(), type_);
  EXPECT_EQ(Attr(got, "id"), Str("1234"));
  EXPECT_EQ(Attr(got, "test_id"), Str("1234"));
  EXPECT_EQ(Attr(got, "website_name"), Str("service name"));
  // The attributes that only the detail read would have filled must not stay unknown, even though
  // the read failed.
  EXPECT_TRUE(got.IsWhollyKnown());
  EXPECT_TRUE(resp.legacy_type_system());
  EXPECT_EQ(resp.private_(), "null");
}

TEST_F(StatusCakeApplyTest, InPlaceUpdateSendsTheStoredIdentifier) {
  sender_->ReplyJson(statuscake::testing::UpdateReply(1234));
  sender_->ReplyJson(statuscake::testing::DetailReply());
  const HostValue prior = Created();
  const HostValue planned = PlanFor(prior, prior.WithAttribute("test_type", Str("TCP")));
  // One reply is enough, since an update makes no detail read afterwards: two requests from the
  // create and one from the update give the three expected below.
  sender_->ReplyJson(statuscake::testing::UpdateReply(1234));
  auto resp = Apply(prior, planned);
  ASSERT_EQ(resp.diagnostics_size(), 0);
  const auto requests = sender_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(statuscake::testing::FormValue(*requests[2].body, "TestID"), "1234");
  EXPECT_EQ(statuscake::testing::FormValue(*requests[2].body, "TestType"), "TCP");
  // With no read after the update, the new state is the prior one with just the planned change in
  // it.
  EXPECT_EQ(Decode(resp.new_state(), type_), prior.WithAttribute("test_type", Str("TCP")));
}

TEST_F(StatusCakeApplyTest, DestroySendsDelete) {
  sender_->ReplyJson(statuscake::testing::UpdateReply(1234));
  sender_->ReplyJson(statuscake::testing::DetailReply());
  const HostValue prior = Created();
  // A status of 200 does not settle a delete; the body has to report success too.
  // FailedDestroyKeepsThePriorState sends the same status with false.
  sender_->ReplyJson(R"({"Success":true})");
  auto resp = Apply(prior, NullOf(type_));
  EXPECT_EQ(resp.diagnostics_size(), 0);
  const auto requests = sender_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[2].url, std::string(statuscake::testing::kBaseURL) + "/Tests/Details?TestID=1234");
  EXPECT_EQ(resp.new_state().msgpack(), "\xc0");
}

TEST_F(StatusCakeApplyTest, FailedUpdateKeepsThePriorStateSoTheChangeIsPlannedAgain) {
  sender_->ReplyJson(statuscake::testing::UpdateReply(1234));
  sender_->ReplyJson(statuscake::testing::DetailReply());
  // Config() does not set `basic_user`, so a stored value is put in by hand to give the failed
  // update something to preserve.
  const HostValue prior = Created().WithAttribute("basic_user", Str("old"));
  // The test rests on the stored {7} differing from the proposed {8}, so it stops here if the
  // create did not leave that value.
  ASSERT_EQ(Attr(prior, "contact_group"), StrSet({"7"}));
  // contact_group and basic_user are never written back by a read: only the
  // stored state remembers what the service holds.
  const HostValue proposed =
      prior.WithAttribute("contact_group", StrSet({"8"})).WithAttribute("basic_user", Str("new"));
  const HostValue planned = PlanFor(prior, proposed);
  ASSERT_EQ(Attr(planned, "contact_group"), StrSet({"8"}));

  sender_->Reply(statuscake::testing::HttpReply(500, "500 Internal Server Error", "oops"));
  auto resp = Apply(prior, planned);
  EXPECT_EQ(Summaries(resp.diagnostics()),
            std::vector<std::string>{
                "Error Updating StatusCake Test: HTTP error: 500 - 500 Internal Server Error"});
  EXPECT_EQ(resp.new_state().msgpack(), Encode(prior, type_));
  const HostValue kept = Decode(resp.new_state(), type_);
  // Had the failed apply stored {8} and "new", the stored state would match the proposal, no
  // difference would be left to plan, and the service would keep the old values.
  EXPECT_EQ(Attr(kept, "contact_group"), StrSet({"7"}));
  EXPECT_EQ(Attr(kept, "basic_user"), Str("old"));
  EXPECT_TRUE(resp.legacy_type_system());

  // The same configuration plans the same change again.
  const HostValue again = PlanFor(kept, proposed);
  EXPECT_EQ(Attr(again, "contact_group"), StrSet({"8"}));
  EXPECT_EQ(Attr(again, "basic_user"), Str("new"));
}

TEST_F(StatusCakeApplyTest, FailedDestroyKeepsThePriorState) {
  sender_->ReplyJson(statuscake::testing::UpdateReply(1234));
  sender_->ReplyJson(statuscake::testing::DetailReply());
  const HostValue prior = Created();
  struct Case {
    const char* what;
    apiclient::HttpResponse reply;
    const char* summary;
  };
  // The second reply has status 200, so its failure comes from the body alone. It names no reason,
  // which the summary then says.
  const Case cases[] = {
      {"server error", statuscake::testing::HttpReply(500, "500 Internal Server Error", ""),
       "HTTP error: 500 - 500 Internal Server Error"},
      {"refused without a reason", statuscake::testing::HttpReply(200, "200 OK", R"({"Success":false})"),
       "Error Deleting StatusCake Test: the service refused without a reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sender_->Reply(c.reply);
    auto resp = Apply(prior, NullOf(type_));
    EXPECT_EQ(Summaries(resp.diagnostics()), std::vector<std::string>{c.summary});
    EXPECT_EQ(resp.new_state().msgpack(), Encode(prior, type_));
    EXPECT_FALSE(resp.legacy_type_system());
  }
}

// A planned int that does not fit in 32 bits is refused with validation's own
// error for that value, and nothing reaches the service (the operation would
// otherwise read it clamped to the nearest end of the range).
TEST_F(StatusCakeApplyTest, PlannedIntOutsideThe32BitRangeIsRefusedAndNothingSent) {
  // A valid plan used as the base. The cases change one attribute after planning, so the
  // out-of-range value reaches apply directly.
  const HostValue planned = PlanFor(NullOf(type_), Config());
  // Validation's errors for `attr` set to `v` in the configuration (without
  // contact_group, which conflicts with contact_id; warnings left out).
  auto validated = [&](const std::string& attr, const HostValue& v) {
    gnplugin5::ValidateResourceTypeConfig::Request req;
    req.set_type_name(kTestType);
    *req.mutable_config() = Dynamic(
        Config().Set("contact_group", NullOf(HostType::Set(HostType::String()))).Set(attr, v),
        type_);
    std::vector<std::string> errors;
    for (std::string& d :
         testing::ShortAll(testing::Call(ValidateResourceTypeConfig, *state_, req).diagnostics())) {
      // ShortAll gives each diagnostic as one line, and the lines of errors begin with "E ".
      if (d.rfind("E ", 0) == 0) errors.push_back(std::move(d));
    }
    return errors;
  };
  auto refused = [&](const HostValue& prior, const HostValue& planned_value,
                     const std::vector<std::string>& expected) {
    // Earlier rounds have already recorded requests, so the check compares counts before and after
    // and does not expect zero.
    const size_t sent = sender_->Requests().size();
    auto resp = Apply(prior, planned_value);
    EXPECT_EQ(testing::ShortAll(resp.diagnostics()), expected);
    EXPECT_EQ(resp.new_state().msgpack(), Encode(prior, type_));
    EXPECT_TRUE(resp.private_().empty());
    EXPECT_EQ(sender_->Requests().size(), sent);
  };

  // Every int attribute of the resource, at a value beyond the range.
  const auto& schema = state_->definition().resources.at(kTestType).schema;
  // Counts the attributes tested, so that the loop cannot pass by finding no int in the schema.
  size_t ints = 0;
  for (const auto& [name, spec] : schema) {
    if (spec.type != statuscake::ValueType::Int) continue;
    SCOPED_TRACE(name);
    ++ints;
    // Beyond the unsigned 32-bit range as well: cut to its low 32 bits it would be 705032704,
    // which looks like a valid value, so truncation cannot pass for a refusal.
    const HostValue big = Num(5000000000);
    const std::string text = "E " + name +
                             ": must be a whole number between -2147483648 and 2147483647, got "
                             "5000000000 @" + name;
    // Ties the expected text to validation first; `refused` then requires the same line from
    // apply.
    ASSERT_EQ(validated(name, big), std::vector<std::string>{text});
    refused(NullOf(type_), planned.WithAttribute(name, big), {text});
  }
  EXPECT_GE(ints, 2u);  // check_rate and port at least

  // The ends of the range, on port: the values outside are refused with the
  // text validation gives, those inside are sent as they are.
  struct Edge {
    const char* value;
    const char* sent;  // the form's Port, or nullptr when refused
  };
  // The list has the first integer beyond each end, fractions just past each end, and 1e30, which
  // no 64-bit integer holds. -4294967296 is minus two to the 32nd, which would become 0 if cut to
  // its low 32 bits. The last two are the ends themselves and must pass.
  const Edge edges[] = {
      {"2147483648", nullptr},  {"-2147483649", nullptr},    {"2147483647.5", nullptr},
      {"-2147483648.5", nullptr}, {"1e30", nullptr},         {"-4294967296", nullptr},
      {"2147483647", "2147483647"}, {"-2147483648", "-2147483648"},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.value);
    const HostValue v = Num(e.value);
    if (e.sent == nullptr) {
      const std::vector<std::string> text = validated("port", v);
      // The next check reads text[0], so exactly one error has to be there.
      ASSERT_EQ(text.size(), 1u);
      EXPECT_NE(text[0].find("port: must be a whole number between -2147483648 and 2147483647"),
                std::string::npos);
      refused(NullOf(type_), planned.WithAttribute("port", v), text);
      continue;
    }
    EXPECT_TRUE(validated("port", v).empty());
    // Queued only for the accepted values. A refused one sends nothing, so its replies would stay
    // in the queue and answer a later request.
    sender_->ReplyJson(statuscake::testing::UpdateReply(1234));
    sender_->ReplyJson(statuscake::testing::DetailReply());
    const size_t sent = sender_->Requests().size();
    auto resp = Apply(NullOf(type_), planned.WithAttribute("port", v));
    EXPECT_EQ(resp.diagnostics_size(), 0);
    const auto requests = sender_->Requests();
    // An accepted create adds a PUT and a GET, and the form is in the first of them, at index
    // `sent`. The count must hold before that index is read.
    ASSERT_EQ(requests.size(), sent + 2);
    EXPECT_EQ(statuscake::testing::FormValue(*requests[sent].body, "Port"), e.sent);
  }

  // An update: the prior state comes back as sent, and no request is made.
  sender_->ReplyJson(statuscake::testing::UpdateReply(1234));
  sender_->ReplyJson(statuscake::testing::DetailReply());
  const HostValue prior = Created();
  // The creates above had a null prior, so their answer was nil. Here the prior is a real object,
  // and its whole encoding has to come back.
  refused(prior, prior.WithAttribute("check_rate", Num(5000000000)),
          {"E check_rate: must be a whole number between -2147483648 and 2147483647, got "
           "5000000000 @check_rate"});
}

TEST_F(StatusCakeApplyTest, NotConfiguredSendsNothing) {
  auto state = testing::StatusCakeState();
  gnplugin5::ApplyResourceChange::Request req;
  req.set_type_name(kTestType);
  *req.mutable_prior_state() = Dynamic(NullOf(type_), type_);
  *req.mutable_planned_state() = Dynamic(PlanFor(NullOf(type_), Config()), type_);
  // The plan was made through state_, which is configured, but the call goes to the local `state`,
  // which has no meta. The prior state is null, so the prior bytes returned are nil.
  auto resp = testing::Call(ApplyResourceChange, *state, req);
  EXPECT_EQ(Summaries(resp.diagnostics()), std::vector<std::string>{std::string(kNotConfigured)});
  EXPECT_EQ(resp.new_state().msgpack(), "\xc0");
  // PlanFor has run by now too, so this also shows that planning makes no request to the service.
  EXPECT_TRUE(sender_->Requests().empty());
}

}  // namespace
}  // namespace plugin
