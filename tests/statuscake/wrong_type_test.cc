// A value of another type than the attribute declares, read by an operation,
// is an error the operation returns, and nothing reaches the service.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_sender.h"
#include "map_view.h"
#include "statuscake/provider.h"
#include "statuscake/resource_statuscaketest.h"

namespace statuscake {
namespace {

using testing::FakeSender;
using testing::MapView;

// Each case plants one value of the wrong type among otherwise valid ones and expects the read
// error back from the operation. Values are not converted, even where that looks easy: "300" is
// not accepted for check_rate, nor 1 for paused.
TEST(WrongTypeRead, OperationsFailWithoutSending) {
  struct Case {
    const char* op;  // "create" or "update"
    const char* attribute;
    Value wrong;
    std::string error;
  };
  // The uptime row is paired with create because create reads that computed attribute, while the
  // update record leaves it alone.
  const std::vector<Case> cases = {
      {"create", "website_name", int32_t{7},
       "reading attribute \"website_name\": the value is an int, not a string"},
      {"create", "check_rate", std::string("300"),
       "reading attribute \"check_rate\": the value is a string, not an int"},
      {"create", "paused", int32_t{1}, "reading attribute \"paused\": the value is an int, not a bool"},
      {"create", "uptime", std::string("99.9"),
       "reading attribute \"uptime\": the value is a string, not a float"},
      {"create", "test_tags", std::string("a"),
       "reading attribute \"test_tags\": the value is a string, not a set of strings"},
      {"create", "contact_id", true, "reading attribute \"contact_id\": the value is a bool, not an int"},
      {"update", "website_url", 1.5, "reading attribute \"website_url\": the value is a float, not a string"},
      {"update", "timeout", false, "reading attribute \"timeout\": the value is a bool, not an int"},
      {"update", "follow_redirect", std::string("true"),
       "reading attribute \"follow_redirect\": the value is a string, not a bool"},
      {"update", "node_locations", int32_t{2},
       "reading attribute \"node_locations\": the value is an int, not a set of strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.attribute);
    auto sender = std::make_shared<FakeSender>();
    const Meta meta = testing::MetaWith(sender);
    MapView view(resourceStatusCakeTest().schema);
    view.Put("website_name", std::string("my site"));
    view.Put("website_url", std::string("https://site.example/"));
    view.Put("test_type", std::string("HTTP"));
    view.Put("check_rate", int32_t{300});
    // Has to come after the valid values, since for website_name and check_rate it replaces one of
    // them. The error arises later, when the operation reads the attribute.
    view.Put(c.attribute, c.wrong);
    base::Status status;
    if (std::string(c.op) == "create") {
      status = CreateTest(view, meta);
    } else {
      // An update reads the identifier before the attributes, so without a usable one it would
      // fail on that instead.
      view.SetId("1234");
      status = UpdateTest(view, meta);
    }
    ASSERT_FALSE(status.ok());
    // The read error is returned bare, without the "Error Updating StatusCake Test: " prefix that
    // other update failures get.
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_TRUE(sender->Requests().empty());
    EXPECT_TRUE(view.Written().empty());
  }
}

// A credential of the wrong type does not count as a missing one: the result is the read error,
// not a ValidationError with an "is required" entry.
TEST(WrongTypeRead, ConfigureFailsWithoutAClient) {
  MapView view(Provider().schema);
  view.Put("username", int32_t{1});
  view.Put("apikey", std::string("key"));
  base::Result<Meta> meta = providerConfigure(view);
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().message(), "reading attribute \"username\": the value is an int, not a string");
}

// Calls the record builder directly with port as the one attribute put. The unset attributes read
// before it are no error, so the reads go on to port, where "80" is not turned into 80.
TEST(WrongTypeRead, TheUpdateRecordFailsToo) {
  MapView v(resourceStatusCakeTest().schema);
  v.SetId("1");
  v.Put("port", std::string("80"));
  base::Result<apiclient::Test> t = getStatusCakeTestInput(v);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "reading attribute \"port\": the value is a string, not an int");
}

}  // namespace
}  // namespace statuscake
