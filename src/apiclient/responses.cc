// Member tables of the reply shapes, and the readers built on them.
#include "apiclient/responses.h"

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
constexpr FieldSpec kProbeFields[] = {
    Field<&P::ErrNo>("ErrNo"),
    Field<&P::Error>("Error"),
};
constexpr RecordSpec kProbe{kProbeFields};

using U = updateResponse;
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
constexpr RecordSpec kContactGroup{kContactGroupFields};

using R = detailResponse;
constexpr FieldSpec kDetailFields[] = {
    Field<&R::Method>("Method"),
    Field<&R::TestID>("TestID"),
    Field<&R::TestType>("TestType"),
    Field<&R::Paused>("Paused"),
    Field<&R::WebsiteName>("WebsiteName"),
    Field<&R::URI>("URI"),
    Field<&R::ContactID>("ContactID"),
    Records<&R::ContactGroups>("ContactGroups", kContactGroup),
    Field<&R::Status>("Status"),
    Field<&R::Uptime>("Uptime"),
    Field<&R::CustomHeader>("CustomHeader"),
    Field<&R::UserAgent>("UserAgent"),
    Field<&R::CheckRate>("CheckRate"),
    Field<&R::Timeout>("Timeout"),
    Field<&R::LogoImage>("LogoImage"),
    QuotedNumber<&R::Confirmation>("Confirmation"),
    Field<&R::WebsiteHost>("WebsiteHost"),
    Field<&R::NodeLocations>("NodeLocations"),
    Field<&R::FindString>("FindString"),
    Field<&R::DoNotFind>("DoNotFind"),
    Field<&R::LastTested>("LastTested"),
    Field<&R::NextLocation>("NextLocation"),
    Field<&R::Port>("Port"),
    Field<&R::Processing>("Processing"),
    Field<&R::ProcessingState>("ProcessingState"),
    Field<&R::ProcessingOn>("ProcessingOn"),
    QuotedNumber<&R::DownTimes>("DownTimes"),
    Field<&R::Sensitive>("Sensitive"),
    QuotedNumber<&R::TriggerRate>("TriggerRate"),
    Field<&R::UseJar>("UseJar"),
    Field<&R::PostRaw>("PostRaw"),
    Field<&R::FinalEndpoint>("FinalEndpoint"),
    Field<&R::EnableSSLWarning>("EnableSSLWarning"),
    Field<&R::FollowRedirect>("FollowRedirect"),
    Field<&R::StatusCodes>("StatusCodes"),
};
constexpr RecordSpec kDetail{kDetailFields};

// A Test in a list reply: every field under its own name.
constexpr RecordSpec kTest{kTestJsonFields};

}  // namespace

base::Status readAuthenticationErrorResponse(std::string_view body,
                                             autheticationErrorResponse* out) {
  return reader::ReadObject(body, kProbe, out, Extent::kWholeBody).status;
}

base::Status readUpdateResponse(std::string_view body, updateResponse* out) {
  reader::ReadOutcome r = reader::ReadObject(body, kUpdate, out, Extent::kFirstValue);
  // A body that ends in the digits of InsertID may have been cut inside
  // them: such a number names no test for certain. (Digits followed by
  // anything at all were read whole.)
  if (r.stopped && r.last_member == "InsertID" && !body.empty() && body.back() >= '0' &&
      body.back() <= '9') {
    out->InsertID = 0;
  }
  return r.status;
}

base::Status readDeleteResponse(std::string_view body, deleteResponse* out) {
  return reader::ReadObject(body, kDelete, out, Extent::kFirstValue).status;
}

base::Status readDetailResponse(std::string_view body, detailResponse* out) {
  reader::ReadOutcome r = reader::ReadObject(body, kDetail, out, Extent::kFirstValue);
  if (r.status.ok() && r.null) {
    return base::Error("cannot read the reply: the test details are null");
  }
  return r.status;
}

base::Status readTestList(std::string_view body, std::vector<Test>* out) {
  reader::ReadOutcome r = reader::ReadArray(body, kTest, out, Extent::kFirstValue);
  if (r.stopped) out->clear();
  return r.status;
}

Test test(detailResponse d) {
  Test t;
  t.TestID = d.TestID;
  t.TestType = std::move(d.TestType);
  t.Paused = d.Paused;
  t.WebsiteName = std::move(d.WebsiteName);
  t.WebsiteURL = std::move(d.URI);
  t.ContactID = d.ContactID;
  t.ContactGroup.reserve(d.ContactGroups.size());
  for (const contactGroupDetailResponse& g : d.ContactGroups) {
    t.ContactGroup.push_back(std::to_string(g.ID));
  }
  t.Status = std::move(d.Status);
  t.Uptime = d.Uptime;
  t.CustomHeader = std::move(d.CustomHeader);
  t.UserAgent = std::move(d.UserAgent);
  t.CheckRate = d.CheckRate;
  t.Timeout = d.Timeout;
  t.LogoImage = std::move(d.LogoImage);
  t.Confirmation = d.Confirmation;
  t.WebsiteHost = std::move(d.WebsiteHost);
  t.NodeLocations = std::move(d.NodeLocations);
  t.FindString = std::move(d.FindString);
  t.DoNotFind = d.DoNotFind;
  t.Port = d.Port;
  t.TriggerRate = d.TriggerRate;
  t.UseJar = d.UseJar;
  t.PostRaw = std::move(d.PostRaw);
  t.FinalEndpoint = std::move(d.FinalEndpoint);
  t.EnableSSLAlert = d.EnableSSLWarning;
  t.FollowRedirect = d.FollowRedirect;
  for (size_t i = 0; i < d.StatusCodes.size(); ++i) {
    if (i > 0) t.StatusCodes += ',';
    t.StatusCodes += d.StatusCodes[i];
  }
  return t;
}

}  // namespace apiclient
