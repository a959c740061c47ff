// Member tables of the reply shapes, and the readers built on them.
#include "apiclient/responses.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "apiclient/json_reader.h"
#include "apiclient/test_fields.h"

namespace apiclient {
namespace {

using reader::Extent;
using reader::Field;
using reader::FieldSpec;
using reader::QuotedNumber;
using reader::Records;
using reader::RecordSpec;

using P = autheticationErrorResponse;
// Both members are optional: an object with neither of them reads without error and leaves ErrNo 0
// and Error empty.
constexpr FieldSpec kProbeFields[] = {
    Field<&P::ErrNo>("ErrNo"),
    Field<&P::Error>("Error"),
};
constexpr RecordSpec kProbe{kProbeFields};

using U = updateResponse;
// Issues is a kAny field, so a value of whatever JSON type is kept and can't be a mismatch. The
// name InsertID is compared as text in readUpdateResponse; change both together.
constexpr FieldSpec kUpdateFields[] = {
    Field<&U::Issues>("Issues"),
    Field<&U::Success>("Success"),
    Field<&U::Message>("Message"),
    Field<&U::InsertID>("InsertID"),
};
constexpr RecordSpec kUpdate{kUpdateFields};

using D = deleteResponse;
constexpr FieldSpec kDeleteFields[] = {
    Field<&D::Success>("Success"),
    Field<&D::Error>("Error"),
};
constexpr RecordSpec kDelete{kDeleteFields};

using G = contactGroupDetailResponse;
constexpr FieldSpec kContactGroupFields[] = {
    Field<&G::ID>("ID"),
    Field<&G::Name>("Name"),
    Field<&G::Email>("Email"),
};
// Must be defined before kDetailFields, which keeps its address as the element shape of
// ContactGroups.
constexpr RecordSpec kContactGroup{kContactGroupFields};

using R = detailResponse;

// One member of a detail reply and what the Test takes from it (`take` is
// absent for members the Test has no field for).
struct DetailField {
  FieldSpec json;
  void (*take)(R& d, Test& t) = nullptr;
};

template <auto From, auto To>
void Move(R& d, Test& t) {
  t.*To = std::move(d.*From);
}

// A member carried over into the Test field `To`.
template <auto From, auto To>
constexpr DetailField Into(std::string_view name) {
  return {Field<From>(name), &Move<From, To>};
}

// The same for a number the reply quotes.
template <auto From, auto To>
constexpr DetailField QuotedInto(std::string_view name) {
  return {QuotedNumber<From>(name), &Move<From, To>};
}

// The contact groups by their numbers, as decimal text.
void TakeContactGroups(R& d, Test& t) {
  t.ContactGroup.reserve(d.ContactGroups.size());
  for (const contactGroupDetailResponse& g : d.ContactGroups) {
    t.ContactGroup.push_back(std::to_string(g.ID));
  }
}

// The status codes as one comma-separated text.
void TakeStatusCodes(R& d, Test& t) {
  for (size_t i = 0; i < d.StatusCodes.size(); ++i) {
    if (i > 0) t.StatusCodes += ',';
    t.StatusCodes += d.StatusCodes[i];
  }
}

constexpr DetailField kDetailFields[] = {
    {Field<&R::Method>("Method")},
    Into<&R::TestID, &Test::TestID>("TestID"),
    Into<&R::TestType, &Test::TestType>("TestType"),
    Into<&R::Paused, &Test::Paused>("Paused"),
    Into<&R::WebsiteName, &Test::WebsiteName>("WebsiteName"),
    Into<&R::URI, &Test::WebsiteURL>("URI"),
    Into<&R::ContactID, &Test::ContactID>("ContactID"),
    {Records<&R::ContactGroups>("ContactGroups", kContactGroup), &TakeContactGroups},
    Into<&R::Status, &Test::Status>("Status"),
    Into<&R::Uptime, &Test::Uptime>("Uptime"),
    Into<&R::CustomHeader, &Test::CustomHeader>("CustomHeader"),
    Into<&R::UserAgent, &Test::UserAgent>("UserAgent"),
    Into<&R::CheckRate, &Test::CheckRate>("CheckRate"),
    Into<&R::Timeout, &Test::Timeout>("Timeout"),
    Into<&R::LogoImage, &Test::LogoImage>("LogoImage"),
    QuotedInto<&R::Confirmation, &Test::Confirmation>("Confirmation"),
    Into<&R::WebsiteHost, &Test::WebsiteHost>("WebsiteHost"),
    Into<&R::NodeLocations, &Test::NodeLocations>("NodeLocations"),
    Into<&R::FindString, &Test::FindString>("FindString"),
    Into<&R::DoNotFind, &Test::DoNotFind>("DoNotFind"),
    {Field<&R::LastTested>("LastTested")},
    {Field<&R::NextLocation>("NextLocation")},
    Into<&R::Port, &Test::Port>("Port"),
    {Field<&R::Processing>("Processing")},
    {Field<&R::ProcessingState>("ProcessingState")},
    {Field<&R::ProcessingOn>("ProcessingOn")},
    {QuotedNumber<&R::DownTimes>("DownTimes")},
    {Field<&R::Sensitive>("Sensitive")},
    QuotedInto<&R::TriggerRate, &Test::TriggerRate>("TriggerRate"),
    Into<&R::UseJar, &Test::UseJar>("UseJar"),
    Into<&R::PostRaw, &Test::PostRaw>("PostRaw"),
    Into<&R::FinalEndpoint, &Test::FinalEndpoint>("FinalEndpoint"),
    Into<&R::EnableSSLWarning, &Test::EnableSSLAlert>("EnableSSLWarning"),
    Into<&R::FollowRedirect, &Test::FollowRedirect>("FollowRedirect"),
    {Field<&R::StatusCodes>("StatusCodes"), &TakeStatusCodes},
};
constexpr auto kDetailJsonFields = JsonFieldsOf(kDetailFields);
constexpr RecordSpec kDetail{kDetailJsonFields};

// A Test in a list reply: every field under its own name.
constexpr RecordSpec kTest{kTestJsonFields};

}  // namespace

// Anything but whitespace after the JSON value is an error here, unlike in the readers below. The
// literal null reads as success and leaves the record as it was.
base::Status readAuthenticationErrorResponse(std::string_view body,
                                             autheticationErrorResponse* out) {
  return reader::ReadObject(body, kProbe, out, Extent::kWholeBody).status;
}

// The record stays meaningful after a failure: Update looks at Success and InsertID even when the
// status is an error, so what is left in them matters.
base::Status readUpdateResponse(std::string_view body, updateResponse* out) {
  reader::ReadOutcome r = reader::ReadObject(body, kUpdate, out, Extent::kFirstValue);
  // A body that ends in the digits of InsertID may have been cut inside
  // them: such a number names no test for certain. (Digits followed by
  // anything at all were read whole.)
  if (r.stopped && r.last_member == "InsertID" && !body.empty() && body.back() >= '0' &&
      body.back() <= '9') {
    // A body cut to {"Success":true,"InsertID":123 may have carried 12345. With 0 stored,
    // accepted() turns false and 123 is not reported as a test. A body cut one character later,
    // after 123 and a comma, keeps its number.
    out->InsertID = 0;
  }
  return r.status;
}

// An ok status means only that the reply was readable. A refusal arrives as Success false, which
// the caller must check, and a null body leaves a fresh record looking the same.
base::Status readDeleteResponse(std::string_view body, deleteResponse* out) {
  return reader::ReadObject(body, kDelete, out, Extent::kFirstValue).status;
}

base::Status readDetailResponse(std::string_view body, detailResponse* out) {
  reader::ReadOutcome r = reader::ReadObject(body, kDetail, out, Extent::kFirstValue);
  // A null read succeeds without filling a field, so without this check the caller would get a
  // default Test with TestID 0 as if it had been found.
  if (r.status.ok() && r.null) {
    return base::Error("cannot read the reply: the test details are null");
  }
  return r.status;
}

base::Status readTestList(std::string_view body, std::vector<Test>* out) {
  reader::ReadOutcome r = reader::ReadArray(body, kTest, out, Extent::kFirstValue);
  // A stop can leave the last test half filled, so the whole list goes. A mere type mismatch
  // doesn't set stopped: the tests stay and are returned beside the error.
  if (r.stopped) out->clear();
  return r.status;
}

Test test(detailResponse d) {
  Test t;
  for (const DetailField& f : kDetailFields) {
    if (f.take != nullptr) f.take(d, t);
  }
  return t;
}

}  // namespace apiclient
