/*
 * Checks the way from an error to the diagnostics of a plugin reply. Errors, warnings and
 * ready-made diagnostics are appended to one Diagnostics list, a PathError bringing its path along
 * as an attribute path, and CopyTo then puts the list into a response's repeated field. The tests
 * follow the order of entries, the presence of an attribute and the UTF-8 form of the texts
 * through to that response.
 */
#include "plugin/codec/diagnostics.h"

#include <gtest/gtest.h>

namespace plugin {
namespace {

TEST(DiagnosticsTest, PathsBecomeAttributePaths) {
  // The attribute after OtherKey() tells stopping from skipping: five steps give 3 when encoding
  // stops at the fourth, but would give 4 if only that one were left out.
  Path p = {PathStep::Attribute("contact_group"), PathStep::StringKey("k"), PathStep::IntKey(3),
            PathStep::OtherKey(), PathStep::Attribute("after")};
  gnplugin5::AttributePath ap = EncodePath(p);
  ASSERT_EQ(ap.steps_size(), 3);  // the path ends before the step of another kind
  EXPECT_EQ(ap.steps(0).attribute_name(), "contact_group");
  EXPECT_EQ(ap.steps(1).element_key_string(), "k");
  EXPECT_EQ(ap.steps(2).element_key_int(), 3);
  EXPECT_EQ(ap.steps(2).selector_case(), gnplugin5::AttributePath::Step::kElementKeyInt);
  EXPECT_EQ(EncodePath({}).steps_size(), 0);
}

TEST(DiagnosticsTest, FromErrorsWarningsAndReadyOnes) {
  Diagnostics diags;
  // The checks below go by index, so they rely on the list keeping the order of these four calls.
  AppendError(diags, PathErrorAt({PathStep::StringKey("port")}, "number is required"));
  AppendError(diags, base::Error("Error creating StatusCake Test: boom"));
  AppendWarning(diags, "\"contact_id\": [DEPRECATED] use contact_group instead");
  Path elem = {PathStep::Attribute("tags"), PathStep::IntKey(0)};
  AppendDiagnostic(diags, MakeDiagnostic(gnplugin5::Diagnostic::ERROR, "Null value found in list",
                                         "Null values are not allowed for this attribute value.", &elem));
  ASSERT_EQ(diags.size(), 4u);

  EXPECT_EQ(diags[0].severity(), gnplugin5::Diagnostic::ERROR);
  EXPECT_EQ(diags[0].summary(), "number is required");
  // Fatal on failure, because steps(0) on an attribute without steps would be out of range.
  ASSERT_TRUE(diags[0].has_attribute());
  EXPECT_EQ(diags[0].attribute().steps(0).element_key_string(), "port");

  EXPECT_EQ(diags[1].summary(), "Error creating StatusCake Test: boom");
  EXPECT_FALSE(diags[1].has_attribute());
  EXPECT_EQ(diags[1].detail(), "");

  EXPECT_EQ(diags[2].severity(), gnplugin5::Diagnostic::WARNING);
  EXPECT_FALSE(diags[2].has_attribute());

  EXPECT_EQ(diags[3].detail(), "Null values are not allowed for this attribute value.");
  EXPECT_EQ(diags[3].attribute().steps_size(), 2);

  gnplugin5::ReadResource::Response resp;
  CopyTo(diags, resp.mutable_diagnostics());
  ASSERT_EQ(resp.diagnostics_size(), 4);
  EXPECT_EQ(resp.diagnostics(3).summary(), "Null value found in list");
}

// A JSON reader's error quotes the bytes it last read; a reply carrying them
// as they are would not be valid Protocol Buffers.
TEST(DiagnosticsTest, CopiedTextsAreValidUTF8) {
  Diagnostics diags;
  AppendError(diags, base::Error("parse error: last read: '\"do_not_fin\xC1'"));
  // The bad bytes sit in a key of the path, not in the message, so the attribute's steps need the
  // replacement too.
  AppendError(diags, PathErrorAt({PathStep::Attribute("a"), PathStep::StringKey("k\xFF\xFE")},
                                 "unsupported attribute"));
  // E2 82 lacks the third byte of its sequence, giving two replacements. The literal "\x80" stands
  // apart from "detail" because the hex escape would otherwise take in the letters d and e.
  AppendDiagnostic(diags, MakeDiagnostic(gnplugin5::Diagnostic::WARNING, "caf\xC3\xA9 \xE2\x82",
                                         "\x80" "detail", nullptr));
  AppendError(diags, base::Error("plain caf\xC3\xA9 text"));

  gnplugin5::ApplyResourceChange::Response resp;
  CopyTo(diags, resp.mutable_diagnostics());
  ASSERT_EQ(resp.diagnostics_size(), 4);
  EXPECT_EQ(resp.diagnostics(0).summary(), "parse error: last read: '\"do_not_fin\xEF\xBF\xBD'");
  EXPECT_EQ(resp.diagnostics(1).summary(), "unsupported attribute");
  ASSERT_EQ(resp.diagnostics(1).attribute().steps_size(), 2);
  EXPECT_EQ(resp.diagnostics(1).attribute().steps(1).element_key_string(),
            "k\xEF\xBF\xBD\xEF\xBF\xBD");
  // A cut-short sequence is replaced byte by byte; valid ones stay.
  EXPECT_EQ(resp.diagnostics(2).summary(), "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(resp.diagnostics(2).detail(), "\xEF\xBF\xBD" "detail");
  EXPECT_FALSE(resp.diagnostics(2).has_attribute());
  EXPECT_EQ(resp.diagnostics(3).summary(), "plain caf\xC3\xA9 text");

  std::string wire;
  // A proto3 parser rejects a string field that is not valid UTF-8, so the round trip also covers
  // fields not compared above.
  ASSERT_TRUE(resp.SerializeToString(&wire));
  gnplugin5::ApplyResourceChange::Response back;
  EXPECT_TRUE(back.ParseFromString(wire));
}

TEST(DiagnosticsTest, PathErrorsAreTyped) {
  base::Error e = PathErrorAt({PathStep::Attribute("a")}, "msg");
  EXPECT_EQ(e.message(), "msg");
  ASSERT_NE(e.As<PathError>(), nullptr);
  EXPECT_EQ(PathText(e.As<PathError>()->path), ".a");
  // As() yields null for an error of another type, which is how a caller tells that there is no
  // path.
  EXPECT_EQ(base::Error("plain").As<PathError>(), nullptr);
}

}  // namespace
}  // namespace plugin
