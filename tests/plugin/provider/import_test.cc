// ImportResourceState: the pass-through importer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values.h"

namespace plugin {
namespace {

using testing::Attr;
using testing::Decode;
using testing::kTestType;
using testing::Str;
using testing::Summaries;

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
  ASSERT_EQ(resp.diagnostics_size(), 0);
  ASSERT_EQ(resp.imported_resources_size(), 1);
  const auto& imported = resp.imported_resources(0);
  EXPECT_EQ(imported.type_name(), kTestType);
  EXPECT_EQ(imported.private_(), R"({"schema_version":"0"})");
  const HostValue object = Decode(imported.state(), type);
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

}  // namespace
}  // namespace plugin
