// Diagnostics for the host: from errors, warnings, and ready messages, and the
// conversion of internal paths to protocol `AttributePath`s.
//
// An error of kind PathError becomes an ERROR whose summary is its message
// and whose attribute is its path; any other error an ERROR with its text and
// no attribute; a warning a WARNING with its text. Diagnostics keep the order
// in which they were added. CopyTo makes texts and path keys valid UTF-8
// (each stray byte becomes U+FFFD), as Protocol Buffers strings must be.
//
// Thread safety: a `Diagnostics` list belongs to one call.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "gnplugin5.pb.h"
#include "plugin/codec/path.h"

namespace plugin {

using Diagnostics = std::vector<gnplugin5::Diagnostic>;

// Step by step: attribute -> attribute_name, string key ->
// element_key_string, number key -> element_key_int; the path ends before
// the first step of another kind.
gnplugin5::AttributePath EncodePath(const Path& path);

gnplugin5::Diagnostic ErrorDiagnostic(const base::Error& error);
gnplugin5::Diagnostic WarningDiagnostic(std::string_view text);
// A diagnostic with `severity`, `summary`, `detail`, and the attribute
// `path` when it is not null.
gnplugin5::Diagnostic MakeDiagnostic(gnplugin5::Diagnostic::Severity severity,
                                     std::string_view summary, std::string_view detail,
                                     const Path* path);

void AppendError(Diagnostics& diags, const base::Error& error);
void AppendWarning(Diagnostics& diags, std::string_view text);
void AppendDiagnostic(Diagnostics& diags, gnplugin5::Diagnostic diag);

// Copies `diags` into a response's repeated field. Texts and path steps that
// are not valid UTF-8 (an error quoting outside bytes) are made readable on
// the way: each byte that begins no valid UTF-8 sequence becomes U+FFFD, since
// the host cannot read a reply whose strings are not UTF-8.
void CopyTo(const Diagnostics& diags,
            google::protobuf::RepeatedPtrField<gnplugin5::Diagnostic>* out);

}  // namespace plugin
