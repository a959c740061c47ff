/*
 * Compares values loosely, so that null, zero, empty text and empty collections count as equal,
 * and gives the text by which primitives are compared. LegacyEquivalent settles identical, unknown
 * and empty values first and hands only the remaining pairs to the structural comparison, which
 * calls back into it for nested values. The structural step relies on that order, since it reads
 * both values as known and non-empty.
 */
#include "plugin/provider/legacy.h"

#include <string>

#include "plugin/codec/state.h"

namespace plugin {
namespace {

// Null, false, 0, "", or a collection or object with no elements.
// REQUIRES: !v.IsUnknown().
bool IsEmptyKind(const HostValue& v) {
  // Null has to be caught first, because IsZeroPrimitive answers false for it.
  if (v.IsNull()) return true;
  if (v.type().IsPrimitive()) return IsZeroPrimitive(v);
  if (v.type().IsDynamic()) return false;
  return v.Length() == 0;
}

bool SetsEquivalent(const HostValue& a, const HostValue& b);

// Rule 4 for two known values that are not of the empty kind.
bool StructurallyEquivalent(const HostValue& a, const HostValue& b) {
  const TypeKind ka = a.type().kind();
  if (ka != b.type().kind()) return false;
  switch (ka) {
    case TypeKind::kSet:
      return SetsEquivalent(a, b);
    case TypeKind::kList:
    case TypeKind::kTuple: {
      const auto& ea = a.Elements();
      const auto& eb = b.Elements();
      if (ea.size() != eb.size()) return false;
      for (size_t i = 0; i < ea.size(); ++i) {
        // Elements pair up by position: [null, "a"] matches ["", "a"], but ["a", "b"] does not
        // match ["b", "a"].
        if (!LegacyEquivalent(ea[i], eb[i])) return false;
      }
      return true;
    }
    case TypeKind::kMap: {
      const auto& ea = a.MapEntries();
      const auto& eb = b.MapEntries();
      if (ea.size() != eb.size()) return false;
      // Entries are held in ascending key order, so equal key sets line up.
      for (size_t i = 0; i < ea.size(); ++i) {
        if (ea[i].first != eb[i].first) return false;
        if (!LegacyEquivalent(ea[i].second, eb[i].second)) return false;
      }
      return true;
    }
    case TypeKind::kObject: {
      const auto& aa = a.type().attributes();
      const auto& ab = b.type().attributes();
      if (aa.size() != ab.size()) return false;
      const auto& va = a.Elements();
      const auto& vb = b.Elements();
      // Attributes are held in ascending name order.
      for (size_t i = 0; i < aa.size(); ++i) {
        if (aa[i].name != ab[i].name) return false;
        if (!LegacyEquivalent(va[i], vb[i])) return false;
      }
      return true;
    }
    case TypeKind::kNumber: {
      const Number& na = a.AsNumber();
      const Number& nb = b.AsNumber();
      // Equal whole numbers were identical already. Comparing the rest as doubles would merge
      // large integers such as 9007199254740992 and 9007199254740993.
      if (na.IsWhole() || nb.IsWhole()) return false;
      return na.ToDouble() == nb.ToDouble();
    }
    case TypeKind::kBool:
    case TypeKind::kString:
    case TypeKind::kDynamic:
      return false;  // equal ones were identical already
  }
  return false;
}

// Every element of each set has a legacy-equivalent element in the other.
bool SetsEquivalent(const HostValue& a, const HostValue& b) {
  const auto& ea = a.Elements();
  const auto& eb = b.Elements();
  if (ea.size() != eb.size()) return false;
  auto covered = [](const std::vector<HostValue>& from, const std::vector<HostValue>& in) {
    for (const HostValue& x : from) {
      bool found = false;
      for (const HostValue& y : in) {
        if (LegacyEquivalent(x, y)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  };
  // Both directions are needed because two elements may match the same partner: each element of
  // {null, ""} finds one in {"", "a"}, yet "a" finds none in return.
  return covered(ea, eb) && covered(eb, ea);
}

}  // namespace

bool IsZeroPrimitive(const HostValue& v) {
  if (!v.IsKnown()) return false;
  switch (v.type().kind()) {
    case TypeKind::kBool:
      return !v.AsBool();
    case TypeKind::kNumber:
      return v.AsNumber().IsZero();
    case TypeKind::kString:
      return v.AsString().empty();
    default:
      return false;
  }
}

bool LegacyEquivalent(const HostValue& a, const HostValue& b) {
  if (a == b) return true;
  // Must precede the IsEmptyKind calls, which do not accept unknowns. An unknown matches only
  // another unknown, whatever their types.
  if (a.IsUnknown() || b.IsUnknown()) return a.IsUnknown() && b.IsUnknown();
  const bool empty_a = IsEmptyKind(a);
  const bool empty_b = IsEmptyKind(b);
  // Empty values match across types, so 0 equals "", while 0 against 5 is a difference.
  if (empty_a || empty_b) return empty_a && empty_b;
  return StructurallyEquivalent(a, b);
}

std::string ComparisonText(const HostValue& v) {
  if (v.IsNull()) return std::string();
  if (v.IsUnknown()) return std::string(kUnknownMarker);
  switch (v.type().kind()) {
    case TypeKind::kBool:
      return v.AsBool() ? "true" : "false";
    case TypeKind::kNumber:
      return v.AsNumber().Text();
    case TypeKind::kString:
      return std::string(v.AsString());
    default:
      // Collections give the same text as null, so the result tells values apart only for
      // primitives.
      return std::string();
  }
}

}  // namespace plugin
