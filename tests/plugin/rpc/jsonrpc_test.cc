/*
 * Checks the JSON-RPC line codec from both ends: values are encoded to newline-terminated lines,
 * lines are decoded back, and the outcome is compared with literal text or with the value that
 * went in. A refused request yields a BadRequest error whose optional id tells whether an error
 * reply could be addressed. The later tests feed hand-written lines to the decoder, since encoding
 * a value could not produce their lone surrogates, huge numbers or extreme nesting. No state is
 * shared between tests apart from constants and small line-building helpers.
 */
#include "plugin/rpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <string>

namespace mux {
namespace {

using nlohmann::json;

TEST(JsonRpcTest, EncodesRequestsAndRepliesAsLines) {
  EXPECT_EQ(EncodeRequest({"Dispenser.Dispense", "provider", 1}),
            "{\"method\":\"Dispenser.Dispense\",\"params\":[\"provider\"],\"id\":1}\n");
  // A null param still goes out as one argument, [null], not as an empty array.
  EXPECT_EQ(EncodeRequest({"Control.Ping", nullptr, 7}),
            "{\"method\":\"Control.Ping\",\"params\":[null],\"id\":7}\n");
  EXPECT_EQ(EncodeReply({3, json{{"a", 1}}, std::nullopt}),
            "{\"id\":3,\"result\":{\"a\":1},\"error\":null}\n");
  // Once an error is set the result is dropped, so "ignored" is written as null. The newline
  // inside the error text is escaped, which keeps the reply on a single line.
  EXPECT_EQ(EncodeReply({4, "ignored", "unknown plugin type: x\n\"q\""}),
            "{\"id\":4,\"result\":null,\"error\":\"unknown plugin type: x\\n\\\"q\\\"\"}\n");
  // Text that is not UTF-8 is replaced rather than failing the encode.
  EXPECT_EQ(EncodeReply({5, "\xff", std::nullopt}),
            "{\"id\":5,\"result\":\"\xEF\xBF\xBD\",\"error\":null}\n");
}

TEST(JsonRpcTest, DecodesWhatItEncodes) {
  Request in{"Plugin.Diff", json{{"info", {{"id", "x"}}}, {"n", 1.5}}, 42};
  auto out = DecodeRequest(EncodeRequest(in));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->method, in.method);
  EXPECT_EQ(out->param, in.param);
  EXPECT_EQ(out->id, in.id);
  // The JSON library holds 1 and 1.0 equal but writes them differently, so comparing the lines
  // also catches a number that changed its kind.
  EXPECT_EQ(EncodeRequest(*out), EncodeRequest(in));

  for (const Reply& r : {Reply{1, json::array({1, 2}), std::nullopt}, Reply{2, nullptr, "bad"}}) {
    auto back = DecodeReply(EncodeReply(r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->id, r.id);
    EXPECT_EQ(back->result, r.result);
    EXPECT_EQ(back->error, r.error);
  }
}

TEST(JsonRpcTest, TakesMissingOrEmptyParamsAsNoArgument) {
  // The three forms are an absent member, an empty array and an explicit null; the last also
  // carries a text id.
  for (const char* line : {R"({"method":"Control.Ping","id":1})",
                           R"({"method":"Control.Ping","params":[],"id":1})",
                           R"({"method":"Control.Ping","params":null,"id":"one"})"}) {
    auto r = DecodeRequest(line);
    ASSERT_TRUE(r.ok()) << line;
    EXPECT_TRUE(r->param.is_null()) << line;
  }
}

struct BadCase {
  const char* line;
  std::optional<json> id;  // what an error reply could be addressed to
  // Only the beginning of the expected message, because the parser's own wording follows the
  // exception name.
  const char* text;
};

TEST(JsonRpcTest, RejectsMalformedRequests) {
  // Without a usable id the error carries none. With one, a bad method or bad params still reports
  // it, be it the number 3 or the text "x".
  const BadCase cases[] = {
      {"not json", std::nullopt, "invalid request: [json.exception.parse_error.101]"},
      {"[1,2]", std::nullopt, "invalid request: not a JSON object"},
      {R"({"method":"A.B","params":[1]})", std::nullopt, "invalid request: no number or text under \"id\""},
      {R"({"method":"A.B","id":null})", std::nullopt, "invalid request: no number or text under \"id\""},
      {R"({"method":"A.B","id":1.5})", std::nullopt, "invalid request: no number or text under \"id\""},
      {R"({"params":[1],"id":3})", json(3), "invalid request: no text under \"method\""},
      {R"({"method":7,"id":3})", json(3), "invalid request: no text under \"method\""},
      {R"({"method":"A.B","params":{"a":1},"id":4})", json(4),
       "invalid request: \"params\" must be an array of one argument"},
      {R"({"method":"A.B","params":[1,2],"id":"x"})", json("x"),
       "invalid request: \"params\" must be an array of one argument"},
  };
  for (const BadCase& c : cases) {
    auto r = DecodeRequest(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    const BadRequest* bad = r.error().As<BadRequest>();
    ASSERT_NE(bad, nullptr) << c.line;
    EXPECT_EQ(bad->id, c.id) << c.line;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(bad->text.rfind(c.text, 0), 0u) << c.line << " gave " << bad->text;
  }
}

TEST(JsonRpcTest, DecodesReplyErrors) {
  // When a reply has both members set, the error wins and the result 5 is discarded.
  auto text = DecodeReply(R"({"id":1,"result":5,"error":"boom"})");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->error, "boom");
  EXPECT_TRUE(text->result.is_null());
  // An error that is not a text is kept as its compact JSON rather than refused.
  auto odd = DecodeReply(R"({"id":1,"result":null,"error":{"code":3}})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->error, R"({"code":3})");
  for (const char* line : {"{", "3", R"({"result":1,"error":null})"}) {
    EXPECT_FALSE(DecodeReply(line).ok()) << line;
  }
}

// Nested(2) gives [[1]]; a scalar inside adds no level.
std::string Nested(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A request whose whole line nests `depth` levels: its object, "params", and
// the argument.
std::string RequestNested(size_t depth) {
  // The object and "params" take two levels, so RequestNested(4) holds [[1]] as its argument. A
  // depth below 2 would wrap around in the unsigned subtraction.
  return R"({"method":"A.B","params":[)" + Nested(depth - 2) + R"(],"id":1})";
}

TEST(JsonRpcTest, BoundsTheNestingBeforeBuildingATree) {
  struct Case {
    std::string line;
    size_t max_depth;
    bool ok;
  };
  // The object case has four levels: request, "params", and the two objects; putting {} in place
  // of 1 makes five and fails at a bound of 4. In the string case only two levels are real. If the
  // escaped quote ended the string, the four braces after it would count and pass the bound of 3.
  const Case cases[] = {
      {RequestNested(kMaxDepth), kMaxDepth, true},
      {RequestNested(kMaxDepth + 1), kMaxDepth, false},
      {RequestNested(131), 131, true},
      {RequestNested(132), 131, false},
      {RequestNested(1000000), 131, false},
      // Objects count as arrays do.
      {R"({"method":"A.B","params":[{"a":{"b":1}}],"id":1})", 4, true},
      {R"({"method":"A.B","params":[{"a":{"b":{}}}],"id":1})", 4, false},
      // Brackets inside strings, escaped quotes too, are text.
      {R"({"method":"A.B","params":[")" + std::string(500, '[') + R"(\"{{{{"],"id":1})", 3, true},
  };
  for (const Case& c : cases) {
    auto r = DecodeRequest(c.line, c.max_depth);
    // Cut to 80 characters, as the longest line here is about two million.
    EXPECT_EQ(r.ok(), c.ok) << c.line.substr(0, 80) << " at " << c.max_depth;
    // A line that was wrongly accepted has been reported above and has no error to look into.
    if (c.ok || r.ok()) continue;
    const BadRequest* bad = r.error().As<BadRequest>();
    ASSERT_NE(bad, nullptr);
    // The line does hold "id":1, but the depth check comes before any tree is built, so no id is
    // known.
    EXPECT_FALSE(bad->id.has_value());
    EXPECT_EQ(bad->text, "invalid request: JSON nested deeper than " + std::to_string(c.max_depth) + " levels");
  }
  // Replies too.
  auto deep = DecodeReply(R"({"id":1,"result":)" + Nested(1000000) + R"(,"error":null})");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(),
            "invalid reply: JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
  // The reply object is itself one level, so a result of kMaxDepth - 1 levels reaches the bound
  // exactly.
  EXPECT_TRUE(DecodeReply(R"({"id":1,"result":)" + Nested(kMaxDepth - 1) + R"(,"error":null})").ok());
}

TEST(JsonRpcTest, AnyWholeNumberIsAUsableIdAndComesBackAsWritten) {
  for (const char* id : {"1.0", "2e0", "-4.0", "300.000", "1e20", "7"}) {
    const std::string line = std::string(R"({"method":"A.B","params":[],"id":)") + id + "}";
    auto r = DecodeRequest(line);
    ASSERT_TRUE(r.ok()) << id << ": " << r.error().message();
    // The number keeps its kind: 1.0 stays a floating number, and 300.000 is written back as
    // 300.0, not 300.
    EXPECT_EQ(r->id, json::parse(id)) << id;
    EXPECT_EQ(EncodeReply({r->id, nullptr, std::nullopt}),
              "{\"id\":" + json::parse(id).dump() + ",\"result\":null,\"error\":null}\n");
    auto reply = DecodeReply(std::string(R"({"id":)") + id + R"(,"result":null,"error":null})");
    EXPECT_TRUE(reply.ok()) << id;
  }
  for (const char* id : {"1.5", "0.001", "-2.25", "true", "[1]", "{}"}) {
    const std::string line = std::string(R"({"method":"A.B","params":[],"id":)") + id + "}";
    auto r = DecodeRequest(line);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().message(), "invalid request: no number or text under \"id\"") << id;
  }
}

}  // namespace
}  // namespace mux

namespace mux {
namespace {

using nlohmann::json;

const std::string kFFFD = "\xEF\xBF\xBD";
// Equal to 1e399, while the largest double is near 1.8e308.
const std::string kBig = "1" + std::string(399, '0');  // a 400-digit integer

// Both arguments are pasted in as raw JSON, so a test controls the exact bytes. Empty params give
// an empty array.
std::string Line(const std::string& params, const std::string& id = "1") {
  return R"({"method":"A.B","params":[)" + params + R"(],"id":)" + id + "}";
}

TEST(JsonRpcTest, LoneSurrogatesReadAsTheReplacementCharacter) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("\ud800")", kFFFD},
      {R"("a\udc00b")", "a" + kFFFD + "b"},
      {R"("\ud83d\u0041")", kFFFD + "A"},
      {R"("\ud83d\ud83d\ude00")", kFFFD + "\xF0\x9F\x98\x80"},
      {R"("end \ud83d")", "end " + kFFFD},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The text is used as an array element and as a member name, since both must be repaired.
    auto r = DecodeRequest(Line(R"({"k":[)" + std::string(text) + R"(],)" + text + R"(:1})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->param, (json{{"k", json::array({want})}, {want, 1}}));
    auto reply = DecodeReply(R"({"id":2,"result":null,"error":)" + std::string(text) + "}");
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->error, want);
  }
}

TEST(JsonRpcTest, NumbersBeyondTheDoubleRangeAreKeptAsTheirText) {
  const std::string params = R"({"a":1e400,"b":[-1e400,)" + kBig + R"(,1.5],"c":{"d":-)" + kBig +
                             R"(},"e":"1e400","f":1.7976931348623157e308})";
  auto r = DecodeRequest(Line(params));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const json& p = r->param;
  EXPECT_EQ(NumberText(p["a"]), "1e400");
  EXPECT_EQ(NumberText(p["b"][0]), "-1e400");
  EXPECT_EQ(NumberText(p["b"][1]), kBig);
  EXPECT_EQ(p["b"][2], 1.5);
  EXPECT_EQ(NumberText(p["c"]["d"]), "-" + kBig);
  EXPECT_EQ(p["e"], "1e400");              // a text stays one
  EXPECT_FALSE(NumberText(p["f"]));        // the largest double is a double
  // The text "1e400" is not taken for a number, so it stays distinct from the number kept under
  // "a".
  EXPECT_FALSE(NumberText(p["e"]));
  // Written back as the numbers they are; the line reads back the same.
  const std::string again = EncodeRequest(*r);
  EXPECT_NE(again.find(R"("a":1e400,"b":[-1e400,)" + kBig + ",1.5]"), std::string::npos) << again;
  auto r2 = DecodeRequest(again);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->param, p);
  EXPECT_EQ(JSONText(json::array({p["a"], "x"})), R"([1e400,"x"])");
  // In a reply too.
  auto reply = DecodeReply(R"({"id":1,"result":[1e400],"error":null})");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(NumberText(reply->result[0]), "1e400");
}

TEST(JsonRpcTest, AWholeNumberBeyondTheDoubleRangeIsAUsableId) {
  // The last one is whole despite its point: 1.5e400 is 15 followed by 399 zeros.
  for (const std::string& id : {std::string("1e400"), "-" + kBig, std::string("1.5e400")}) {
    SCOPED_TRACE(id);
    auto r = DecodeRequest(Line("", id));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(EncodeReply({r->id, nullptr, std::nullopt}), "{\"id\":" + id + ",\"result\":null,\"error\":null}\n");
  }
  // One with a fraction (501 digits after the point, an exponent of 400)
  // is not.
  auto r = DecodeRequest(Line("", "1." + std::string(500, '0') + "1e400"));
  // The exponent moves the point past 400 of the 501 digits, so the final 1 still stands 101
  // places after it.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid request: no number or text under \"id\"");
}

TEST(JsonRpcTest, SyntaxErrorsAreReportedWhereTheyAre) {
  // Not "number overflow" or a surrogate before it: the error of the line.
  auto r = DecodeRequest(R"({"method":"A.B","params":[1e400,"\ud800"],"id":1,})");
  auto same = DecodeRequest(R"({"method":"A.B","params":[0    ,"\ufffd"],"id":1,})");
  ASSERT_FALSE(r.ok());
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(r.error().message(), same.error().message());
  EXPECT_NE(r.error().message().find("syntax error"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace mux
