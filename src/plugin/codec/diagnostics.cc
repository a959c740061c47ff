#include "plugin/codec/diagnostics.h"

#include <algorithm>
#include <string>

#include "base/utf8.h"

namespace plugin {
namespace {

// Protocol Buffers strings must be UTF-8, or the host cannot read the reply.
// Error texts may quote outside bytes (a JSON reader's excerpt of what it last
// read, a key the host sent), so each byte that does not begin a valid UTF-8
// sequence becomes U+FFFD.
void MakeReadable(std::string* text) {
  if (!base::IsValidUtf8(*text)) *text = base::ReplaceInvalidUtf8(*text);
}

}  // namespace

gnplugin5::AttributePath EncodePath(const Path& path) {
  gnplugin5::AttributePath out;
  for (const auto& step : path) {
    switch (step.kind) {
      case PathStep::Kind::kAttribute:
        out.add_steps()->set_attribute_name(step.name);
        break;
      case PathStep::Kind::kStringKey:
        out.add_steps()->set_element_key_string(step.name);
        break;
      case PathStep::Kind::kIntKey:
        out.add_steps()->set_element_key_int(step.index);
        break;
      // Skipping the step instead would name a wrong place: attribute a, another key, attribute b
      // would read as a.b, while stopping gives a, which holds the value at fault.
      case PathStep::Kind::kOtherKey:
        return out;
    }
  }
  return out;
}

gnplugin5::Diagnostic MakeDiagnostic(gnplugin5::Diagnostic::Severity severity,
                                     std::string_view summary, std::string_view detail,
                                     const Path* path) {
  gnplugin5::Diagnostic d;
  d.set_severity(severity);
  d.set_summary(std::string(summary));
  d.set_detail(std::string(detail));
  // A path without steps still sets the attribute, with no steps in it; only null leaves it unset.
  if (path != nullptr) *d.mutable_attribute() = EncodePath(*path);
  return d;
}

gnplugin5::Diagnostic ErrorDiagnostic(const base::Error& error) {
  if (const auto* pe = error.As<PathError>()) {
    return MakeDiagnostic(gnplugin5::Diagnostic::ERROR, pe->message, "", &pe->path);
  }
  return MakeDiagnostic(gnplugin5::Diagnostic::ERROR, error.message(), "", nullptr);
}

gnplugin5::Diagnostic WarningDiagnostic(std::string_view text) {
  return MakeDiagnostic(gnplugin5::Diagnostic::WARNING, text, "", nullptr);
}

void AppendError(Diagnostics& diags, const base::Error& error) {
  diags.push_back(ErrorDiagnostic(error));
}

void AppendWarning(Diagnostics& diags, std::string_view text) {
  diags.push_back(WarningDiagnostic(text));
}

void AppendDiagnostic(Diagnostics& diags, gnplugin5::Diagnostic diag) {
  diags.push_back(std::move(diag));
}

void CopyTo(const Diagnostics& diags,
            google::protobuf::RepeatedPtrField<gnplugin5::Diagnostic>* out) {
  for (const auto& d : diags) {
    gnplugin5::Diagnostic* copy = out->Add();
    *copy = d;
    MakeReadable(copy->mutable_summary());
    MakeReadable(copy->mutable_detail());
    // Asking for the mutable attribute first would create an empty one on a diagnostic that has
    // none.
    if (!copy->has_attribute()) continue;
    for (auto& step : *copy->mutable_attribute()->mutable_steps()) {
      // The same holds for a step's fields; integer keys need no repair.
      if (step.has_attribute_name()) MakeReadable(step.mutable_attribute_name());
      if (step.has_element_key_string()) MakeReadable(step.mutable_element_key_string());
    }
  }
}

}  // namespace plugin
