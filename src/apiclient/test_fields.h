// The fields of the Test record under the service's names: how a list reply
// reads each one and whether the form of an update sends it. One row per
// field, so that a new field of the record is one row here.
//
// Thread safety: immutable tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "apiclient/json_reader.h"
#include "apiclient/tests.h"

namespace apiclient {

// Whether the form carries a field.
enum class InForm : uint8_t {
  kNo,          // never sent
  kYes,         // always sent, zero values too
  kUnlessZero,  // sent only when not zero (TestID: 0 makes the service create a test)
};

struct TestField {
  reader::FieldSpec json;  // its name, kind and place in the record
  InForm form;
};

// Every field of the record, in ascending order of name, the form's order,
// so that each key goes in at the end of the form.
inline constexpr TestField kTestFields[] = {
    {reader::Field<&Test::BasicPass>("BasicPass"), InForm::kYes},
    {reader::Field<&Test::BasicUser>("BasicUser"), InForm::kYes},
    {reader::Field<&Test::Branding>("Branding"), InForm::kYes},
    {reader::Field<&Test::CheckRate>("CheckRate"), InForm::kYes},
    {reader::QuotedNumber<&Test::Confirmation>("Confirmation"), InForm::kYes},
    {reader::Field<&Test::ContactGroup>("ContactGroup"), InForm::kYes},
    {reader::Field<&Test::ContactID>("ContactID"), InForm::kNo},
    {reader::Field<&Test::CustomHeader>("CustomHeader"), InForm::kYes},
    {reader::Field<&Test::DoNotFind>("DoNotFind"), InForm::kYes},
    {reader::Field<&Test::EnableSSLAlert>("EnableSSLAlert"), InForm::kYes},
    {reader::Field<&Test::FinalEndpoint>("FinalEndpoint"), InForm::kYes},
    {reader::Field<&Test::FindString>("FindString"), InForm::kYes},
    {reader::Field<&Test::FollowRedirect>("FollowRedirect"), InForm::kYes},
    {reader::Field<&Test::LogoImage>("LogoImage"), InForm::kYes},
    {reader::Field<&Test::NodeLocations>("NodeLocations"), InForm::kYes},
    {reader::Field<&Test::Paused>("Paused"), InForm::kYes},
    {reader::Field<&Test::PingURL>("PingURL"), InForm::kYes},
    {reader::Field<&Test::Port>("Port"), InForm::kYes},
    {reader::Field<&Test::PostRaw>("PostRaw"), InForm::kYes},
    {reader::Field<&Test::Public>("Public"), InForm::kYes},
    {reader::Field<&Test::RealBrowser>("RealBrowser"), InForm::kYes},
    {reader::Field<&Test::Status>("Status"), InForm::kNo},
    {reader::Field<&Test::StatusCodes>("StatusCodes"), InForm::kYes},
    {reader::Field<&Test::TestID>("TestID"), InForm::kUnlessZero},
    {reader::Field<&Test::TestTags>("TestTags"), InForm::kYes},
    {reader::Field<&Test::TestType>("TestType"), InForm::kYes},
    {reader::Field<&Test::Timeout>("Timeout"), InForm::kYes},
    {reader::Field<&Test::TriggerRate>("TriggerRate"), InForm::kYes},
    {reader::Field<&Test::Uptime>("Uptime"), InForm::kNo},
    {reader::Field<&Test::UseJar>("UseJar"), InForm::kYes},
    {reader::Field<&Test::UserAgent>("UserAgent"), InForm::kYes},
    {reader::Field<&Test::Virus>("Virus"), InForm::kYes},
    {reader::Field<&Test::WebsiteHost>("WebsiteHost"), InForm::kYes},
    {reader::Field<&Test::WebsiteName>("WebsiteName"), InForm::kYes},
    {reader::Field<&Test::WebsiteURL>("WebsiteURL"), InForm::kYes},
};

// A form field is a text, a flag, a number or a list of texts.
constexpr bool FormCarries(reader::Kind kind) {
  return kind == reader::Kind::kText || kind == reader::Kind::kBool ||
         kind == reader::Kind::kInt32 || kind == reader::Kind::kQuotedInt32 ||
         kind == reader::Kind::kTextList;
}
static_assert([] {
  for (size_t i = 0; i < std::size(kTestFields); ++i) {
    if (kTestFields[i].form != InForm::kNo && !FormCarries(kTestFields[i].json.kind)) return false;
    if (i > 0 && !(kTestFields[i - 1].json.name < kTestFields[i].json.name)) return false;
  }
  return true;
}(), "every sent field has a form kind, and the names ascend");

// The JSON side of a table whose rows hold a FieldSpec `json`, as the reader
// takes it.
template <typename Row, size_t N>
constexpr std::array<reader::FieldSpec, N> JsonFieldsOf(const Row (&rows)[N]) {
  std::array<reader::FieldSpec, N> json{};
  for (size_t i = 0; i < N; ++i) json[i] = rows[i].json;
  return json;
}

// The same fields as a list reply reads them.
inline constexpr auto kTestJsonFields = JsonFieldsOf(kTestFields);

}  // namespace apiclient
