// Plugin.Diff lines read without the JSON tree: every line the direct reader
// takes gets the reply line of the general path (DecodeRequest, the Diff
// handler, EncodeReply), and the lines it leaves are the unusual ones.
#include "plugin/netrpc/diff_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/codec/state.h"
#include "plugin/netrpc/calls.h"
#include "plugin/rpc/jsonrpc.h"
#include "statuscake/provider.h"

namespace plugin::netrpc {
namespace {

using nlohmann::json;

const std::string kMarker(kUnknownMarker);

// The attributes of a stored state in flat form.
const char* const kAttributes =
    R"({"check_rate":"300","confirmations":"2","contact_group.#":"2","contact_group.1234":"1234",)"
    R"("contact_group.5678":"5678","do_not_find":"false","enable_ssl_alert":"true","follow_redirect":"true",)"
    R"("id":"1001","node_locations.#":"1","node_locations.EU1":"EU1","paused":"false","port":"443",)"
    R"("status":"Up","test_id":"1001","test_type":"HTTP","timeout":"40","trigger_rate":"5","uptime":"99.98",)"
    R"("website_name":"Example","website_url":"https://example.com"})";

// Against kAttributes this changes test_type from HTTP to TCP and adds 9012 to contact_group; the
// other members hold the stored values, so a plain Line(kConfig) is an update of those two
// attributes.
const char* const kConfig =
    R"({"check_rate":300,"confirmations":2,"contact_group":["1234","5678","9012"],"do_not_find":false,)"
    R"("enable_ssl_alert":true,"follow_redirect":true,"node_locations":["EU1"],"paused":false,"port":443,)"
    R"("test_type":"TCP","timeout":40,"trigger_rate":5,"website_name":"Example","website_url":"https://example.com"})";

// Takes the attributes as raw text, because cases need keys that are repeated, unsorted or
// escaped, and a json object would not keep them that way.
std::string State(const std::string& attributes = kAttributes) {
  return R"({"id":"1001","attributes":)" + attributes + "}";
}

// The arguments are pasted in as JSON text: null for the configuration makes a destroy, null for
// the state a create, and a text id has to bring its own quotes. The type comes before the
// configuration here, so the reader can know it when the configuration's members start.
std::string Line(const std::string& config, const std::string& state = State(), const std::string& id = "7") {
  return R"({"method":"Plugin.Diff","params":[{"info":{"id":"statuscake_test.x","type":"statuscake_test"},"state":)" +
         state + R"(,"config":)" + config + R"(}],"id":)" + id + "}";
}

// The same call with the configuration before "info" (the order of a
// writer that sorts members by name), which is read once the type is known.
std::string ConfigFirst(const std::string& config, const std::string& state = State()) {
  return R"({"id":7,"method":"Plugin.Diff","params":[{"config":)" + config +
         R"(,"info":{"id":"statuscake_test.x","type":"statuscake_test"},"state":)" + state + "}]}";
}

// kConfig with one member's value replaced.
std::string ConfigWith(const std::string& member, const std::string& value) {
  // The value has to be valid JSON, since it is parsed first, and a member kConfig lacks, such as
  // nosuch, is added. Bytes outside ASCII come out of dump() as they went in, not as escapes.
  json c = json::parse(kConfig);
  c[member] = json::parse(value);
  return c.dump();
}

// `text` with its first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // The searched text has to occur: with no match, find gives npos and replace throws
  // std::out_of_range.
  return text.replace(text.find(from), from.size(), to);
}

// Compares the direct reader with General, which takes the same line through the JSON tree. Both
// use the one provider state in p_, so a difference between their replies cannot come from
// different provider definitions.
class DiffLineTest : public ::testing::Test {
 protected:
  DiffLineTest()
      : p_(std::make_shared<ProviderState>(
            std::make_shared<const statuscake::ProviderDefinition>(statuscake::Provider()))) {}

  // The reply line of the general path; empty when it answers no reply.
  std::string General(const std::string& line, size_t max_depth) {
    base::Result<mux::Request> req = mux::DecodeRequest(line, max_depth);
    // Empty marks a line that cannot be decoded, so there is no id to answer to; a call Diff
    // refuses still gets a reply, with its id and the error message.
    if (!req.ok()) return "";
    base::Result<json> result = calls::Diff(*p_, req->param);
    if (!result.ok()) return mux::EncodeReply({req->id, nullptr, result.error().message()});
    return mux::EncodeReply({req->id, std::move(result).value(), std::nullopt});
  }

  std::shared_ptr<ProviderState> p_;
};

// Each line has to be taken and answered with exactly the bytes General gives, refusals by the
// plan included. General is asked first, and an empty answer fails the case, since a line without
// a reply proves nothing about the reader.
TEST_F(DiffLineTest, TakesTheUsualLinesWithTheGeneralReply) {
  // One state with several oddities: port is given as 80 and then 443, the nested meta member has
  // to be skipped, and the id 2002 comes after the attributes that hold 1001. Parsed into a json
  // tree, the later port wins, so the reader has to keep 443 as well.
  const std::string unsorted_state = R"({"attributes":{"website_url":"https://example.com","id":"1001","port":"80",)"
                                     R"("port":"443","test_type":"HTTP"},"meta":{"x":[1,{"y":null}]},"id":"2002"})";
  // Several lines check that keys are matched after their escapes are undone and whatever their
  // order: contact_group.a\/b is the key contact_group.a/b, and the entries 9 and 1 come before
  // the count 2 they belong to.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an update", Line(kConfig)},
      {"members in the tree's order and spaces",
       json::parse(Line(kConfig)).dump(1) + "\n"},
      {"a text id", Line(kConfig, State(), R"("call-1")")},
      {"a negative id", Line(kConfig, State(), "-3")},
      {"a create", Line(kConfig, "null")},
      {"a destroy", Line("null")},
      {"no change", Line(ConfigWith("test_type", R"("HTTP")"))},
      {"the state's id over its attributes, unsorted keys, a key twice, other members", Line(kConfig, unsorted_state)},
      {"a state without attributes", Line(kConfig, R"({"id":"1001","attributes":null})")},
      {"empty attributes", Line(kConfig, R"({"id":"1001","attributes":{}})")},
      {"no state id: the id attribute stays", Line(kConfig, R"({"attributes":{"id":"1001","port":"443"}})")},
      {"a state id without an id attribute", Line(kConfig, R"({"id":"9","attributes":{"port":"443","test_type":"DNS"}})")},
      {"a key given twice in a row, the later kept", Line(kConfig, State(R"({"port":"443","port":"80"})"))},
      {"a key given twice out of order, the later kept",
       Line(kConfig, State(R"({"test_type":"PING","port":"80","test_type":"DNS","port":"21"})"))},
      {"escapes in keys and texts",
       Line(kConfig, State(R"({"contact_group.#":"1","contact_group.a\/b":"a/b","website_name":"a\"b\\c\/d\te","website_\/name":"x","web\/site_url":"y\/z"})"))},
      {"escaped texts beside plain ones, out of order",
       Line(kConfig, State(R"({"website_url":"h\tt","website_name":"\"q\"","find_string":"","status":"\\"})"))},
      {"a collection's entries before its count",
       Line(kConfig, State(R"({"contact_group.9":"9","contact_group.1":"1","contact_group.#":"2","id":"3"})"))},
      {"an unknown count and an unknown leaf",
       Line(kConfig, State(R"({"contact_group.#":")" + kMarker + R"(","port":")" + kMarker + R"("})"))},
      {"an unknown value", Line(ConfigWith("website_url", json(kMarker).dump()))},
      {"an unknown set", Line(ConfigWith("contact_group", json(kMarker).dump()))},
      {"a null element, refused by the plan", Line(ConfigWith("node_locations", R"(["EU1",null])"))},
      {"a number beyond 32 bits, refused by the plan", Line(ConfigWith("port", "4294967296"))},
      {"a negative number", Line(ConfigWith("port", "-1"))},
      {"an escaped text", Line(ConfigWith("website_name", R"("a\"b\\c\n")"))},
      {"an empty set", Line(ConfigWith("contact_group", "[]"))},
      {"the configuration first", ConfigFirst(kConfig)},
      {"the configuration first, a create", ConfigFirst(kConfig, "null")},
      {"the configuration first, null", ConfigFirst("null")},
      {"the configuration first, escapes and brackets in texts",
       ConfigFirst(ConfigWith("website_name", R"("a\"]}\\\\\"{[\\")"))},
      {"the configuration first, an empty set", ConfigFirst(ConfigWith("contact_group", "[]"))},
      {"the configuration first, spaces", ConfigFirst(json::parse(kConfig).dump(2))},
      {"other members in the argument and its info",
       R"({"id":1,"params":[{"config":)" + std::string(kConfig) +
           R"(,"extra":[[{}]],"info":{"type":"statuscake_test","more":{"a":[true,false]}},"state":)" + State() +
           R"(}],"method":"Plugin.Diff"})"},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    const std::string want = General(line, mux::kMaxDepth);
    ASSERT_FALSE(want.empty());
    std::optional<mux::RpcServer::DirectCall> call = ReadDiffLine(p_, line, mux::kMaxDepth);
    ASSERT_TRUE(call.has_value()) << line;
    EXPECT_EQ(call->reply(), want);
    // The id is also held apart from the reply, so it is checked on its own; the cases include
    // plain numbers, a negative one and text.
    EXPECT_EQ(call->id, mux::DecodeRequest(line).value().id);
  }
}

TEST_F(DiffLineTest, LeavesOtherLinesToTheGeneralPath) {
  const std::string diff = Line(kConfig);
  // The groups are requests without the usual frame, values of the wrong kind for their attribute,
  // texts that need more than simple escapes, and configurations put first whose end or content
  // cannot be read.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"another method", R"({"method":"Plugin.Apply","params":[{}],"id":1})"},
      {"a method given twice", R"({"method":"Plugin.Diff","method":"Plugin.Diff","params":[{}],"id":1})"},
      {"no id", R"({"method":"Plugin.Diff","params":[{"info":{"type":"statuscake_test"}}]})"},
      {"no argument", R"({"method":"Plugin.Diff","params":[],"id":1})"},
      {"an argument that is not an object", R"({"method":"Plugin.Diff","params":[7],"id":1})"},
      {"no type", R"({"method":"Plugin.Diff","params":[{"info":{}}],"id":1})"},
      {"an unknown type", R"({"method":"Plugin.Diff","params":[{"info":{"type":"statuscake_nosuch"}}],"id":1})"},
      {"a number as text", Line(ConfigWith("port", R"("443")"))},
      {"a fraction", Line(ConfigWith("port", "1.5"))},
      {"text for a bool", Line(ConfigWith("paused", R"("true")"))},
      {"an attribute the type does not have", Line(ConfigWith("nosuch", "1"))},
      {"an attribute given twice", Line(R"({"port":1,"port":2})")},
      {"a \\u escape", Line(Replaced(kConfig, R"("Example")", R"("\u0041")"))},
      {"a \\u escape in a flat key", Line(kConfig, State(R"({"p\u006frt":"1"})"))},
      {"a byte outside ASCII", Line(ConfigWith("website_name", "\"caf\xc3\xa9\""))},
      {"an attribute text that is not text", Line(kConfig, R"({"attributes":{"port":443}})")},
      {"a state id that is not text", Line(kConfig, R"({"id":1,"attributes":{}})")},
      {"a state the type cannot read", Line(kConfig, R"({"attributes":{"port":"many"}})")},
      {"a state that is not an object", Line(kConfig, "[]")},
      {"the configuration first, brackets that do not match", ConfigFirst(Replaced(kConfig, R"("EU1"])", R"("EU1"})"))},
      {"the configuration first, a bad escape", ConfigFirst(Replaced(kConfig, R"("Example")", R"("\x")"))},
      {"the configuration first, a byte outside ASCII", ConfigFirst(ConfigWith("website_name", "\"caf\xc3\xa9\""))},
      {"the configuration first, an unknown attribute", ConfigFirst(ConfigWith("nosuch", "[1]"))},
      {"the configuration first, a text for a bool", ConfigFirst(ConfigWith("paused", R"("no")"))},
      {"the configuration first, a text that does not end", ConfigFirst(R"({"website_name":"a\"})")},
      {"the configuration first, a member without a value", ConfigFirst(R"({"website_name":})")},
      {"the configuration first, an array for the object", ConfigFirst(R"(["a"])")},
      {"text after the request", diff + " x"},
      {"a cut line", diff.substr(0, diff.size() - 1)},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ReadDiffLine(p_, line, mux::kMaxDepth).has_value()) << line;
  }
  // Within the depth bound the line is taken; one level less and both the
  // reader and the general path refuse it (the configuration's sets are the
  // fifth level).
  EXPECT_TRUE(ReadDiffLine(p_, diff, 5).has_value());
  // The levels are the request, params, the argument, the configuration or state, and then the
  // configuration's sets or the state's attributes: five in all. The reply is compared too, so
  // that taking a line at the very bound does not change its answer.
  EXPECT_EQ(ReadDiffLine(p_, diff, 5)->reply(), General(diff, 5));
  // With 4 the reader must not take a line the general path would refuse, or the outcome would
  // depend on which of them saw it.
  EXPECT_FALSE(ReadDiffLine(p_, diff, 4).has_value());
  EXPECT_FALSE(mux::DecodeRequest(diff, 4).ok());
  // The same with the configuration first, where its end is found without
  // the bound and the reading applies it.
  const std::string first = ConfigFirst(kConfig);
  EXPECT_TRUE(ReadDiffLine(p_, first, 5).has_value());
  EXPECT_EQ(ReadDiffLine(p_, first, 5)->reply(), General(first, 5));
  EXPECT_FALSE(ReadDiffLine(p_, first, 4).has_value());
  EXPECT_FALSE(mux::DecodeRequest(first, 4).ok());
}

}  // namespace
}  // namespace plugin::netrpc
