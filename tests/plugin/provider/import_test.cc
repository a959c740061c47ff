// ImportResourceState: the resource's own importer, and the pass-through
// importer of statuscake_test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_resource.h"
#include "fixtures.h"

namespace plugin {
namespace {

using testing::Attr;
using testing::Decode;
using testing::kTestType;
using testing::Str;
using testing::Summaries;

// Returns the whole response, so that a caller can check the diagnostics and the imported
// resources of the same call.
gnplugin5::ImportResourceState::Response Import(ProviderState& p, const std::string& type,
                                                const std::string& id) {
  gnplugin5::ImportResourceState::Request req;
  req.set_type_name(type);
  req.set_id(id);
  gnplugin5::ImportResourceState::Response resp;
  ImportResourceState(p, req, &resp);
  return resp;
}

TEST(ImportTest, OneObjectHoldingOnlyTheIdentifier) {
  auto state = testing::StatusCakeState();  // not configured: import needs no client
  const HostType& type = *state->ResourceType(kTestType);
  auto resp = Import(*state, kTestType, "12345");
  // These two are assertions because the code below reads element 0, which must exist.
  ASSERT_EQ(resp.diagnostics_size(), 0);
  ASSERT_EQ(resp.imported_resources_size(), 1);
  const auto& imported = resp.imported_resources(0);
  EXPECT_EQ(imported.type_name(), kTestType);
  // The version is a JSON string, not a number, and the private bytes are compared exactly, so a
  // change in spacing or quoting fails here.
  EXPECT_EQ(imported.private_(), R"({"schema_version":"0"})");
  const HostValue object = Decode(imported.state(), type);
  // Attr gives a default value for an object that is not known. Without this check, the null
  // expectations in the loop could hold for a state that was never decoded.
  ASSERT_TRUE(object.IsKnown());
  for (const HostType::Attribute& a : type.attributes()) {
    if (a.name == "id") {
      EXPECT_EQ(Attr(object, a.name), Str("12345"));
    } else {
      EXPECT_TRUE(Attr(object, a.name).IsNull()) << a.name;
    }
  }
}

TEST(ImportTest, IdentifierIsNormalised) {
  auto state = testing::StatusCakeState();
  // The identifier ends in a plain "e" followed by the combining acute accent U+0301 (bytes cc
  // 81). The state must hold the single composed character U+00E9 (bytes c3 a9), so six bytes go
  // in and five come out.
  auto resp = Import(*state, kTestType, "cafe\xcc\x81");
  ASSERT_EQ(resp.imported_resources_size(), 1);
  EXPECT_EQ(Attr(Decode(resp.imported_resources(0).state(), *state->ResourceType(kTestType)), "id"),
            Str("caf\xc3\xa9"));
}

TEST(ImportTest, Failures) {
  auto state = testing::StatusCakeState();
  struct Case {
    std::string type, id, summary;
  };
  // An empty identifier yields the multi-line message for a missing result, and an undeclared type
  // is named in its error. The byte 0xff can never occur in UTF-8, so the last identifier cannot
  // become a string value. Each case must give exactly one error and no imported object.
  const std::vector<Case> cases = {
      {kTestType, "",
       "nil entry in ImportState results. This is always a bug with\n"
       "the resource that is being imported. Please report this as\n"
       "a bug to Gantrel."},
      {"statuscake_other", "1", "unknown resource type: statuscake_other"},
      {kTestType, "\xff", "string is required"},
  };
  for (const Case& c : cases) {
    auto resp = Import(*state, c.type, c.id);
    EXPECT_EQ(Summaries(resp.diagnostics()), std::vector<std::string>{c.summary}) << c.id;
    EXPECT_EQ(resp.diagnostics(0).severity(), gnplugin5::Diagnostic::ERROR);
    EXPECT_EQ(resp.imported_resources_size(), 0) << c.id;
  }
}

// The framework runs the importer the resource declares, on a view holding
// only the named identifier, and returns what the importer leaves there.
TEST(ImportTest, RunsTheDeclaredImporter) {
  // The configured flag decides whether the state gets a meta value; the case without one shows
  // that the importer runs before Configure.
  struct Case {
    std::string name;
    bool configured;
    testing::Script::Body import;
    std::vector<std::string> summaries;  // empty: one object imported
    std::string note;                    // its "note" ("" for null)
  };
  const std::vector<Case> cases = {
      {"sets an attribute", true,
       [](statuscake::ResourceView& d) { return d.setValue("note", std::string("from import")); },
       {}, "from import"},
      {"before Configure", false,
       [](statuscake::ResourceView& d) { return d.setValue("note", std::string("no client")); },
       {}, "no client"},
      {"fails", true, [](statuscake::ResourceView&) { return base::Status(base::Error("no such thing")); },
       {"no such thing"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each case keeps the recorded calls apart; a shared one would carry earlier
    // imports into the exact comparisons below.
    auto script = std::make_shared<testing::Script>();
    script->import = c.import;
    auto state = testing::FakeState(script, c.configured);
    auto resp = Import(*state, testing::kFakeType, "42");
    // Every scripted operation records its name, so a list of just "import" also proves that no
    // read follows the import.
    EXPECT_EQ(script->calls, std::vector<std::string>{"import"});
    // The identifier is recorded before the scripted body runs, so it is the one the framework put
    // into the view, not one the importer set.
    EXPECT_EQ(script->ids_at_entry, std::vector<std::string>{"42"});
    EXPECT_EQ(Summaries(resp.diagnostics()), c.summaries);
    if (!c.summaries.empty()) {
      EXPECT_EQ(resp.imported_resources_size(), 0);
      continue;
    }
    ASSERT_EQ(resp.imported_resources_size(), 1);
    const HostType& type = *state->ResourceType(testing::kFakeType);
    const HostValue object = Decode(resp.imported_resources(0).state(), type);
    EXPECT_EQ(Attr(object, "id"), Str("42"));
    EXPECT_EQ(Attr(object, "note"), Str(c.note));
    // The schema marks "name" as required, yet it stays null: import does not enforce required
    // attributes.
    EXPECT_TRUE(Attr(object, "name").IsNull());
  }
}

TEST(ImportTest, ATypeWithoutImporterCannotBeImported) {
  auto script = std::make_shared<testing::Script>();
  statuscake::ProviderDefinition d = testing::FakeProvider(script);
  // FakeProvider installs an importer in every case, so it is removed here, before the definition
  // moves into the state, where it is const.
  d.resources[testing::kFakeType].import = nullptr;
  ProviderState state(std::make_shared<const statuscake::ProviderDefinition>(std::move(d)));
  auto resp = Import(state, testing::kFakeType, "42");
  EXPECT_EQ(Summaries(resp.diagnostics()),
            std::vector<std::string>{"the resource type declares no import operation"});
  EXPECT_EQ(resp.imported_resources_size(), 0);
}

}  // namespace
}  // namespace plugin
