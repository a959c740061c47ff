// Legacy comparison of values: the rules under which the planner treats null,
// zero and empty values as standing for each other, and the text by which it
// compares primitive attribute values.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "plugin/codec/value.h"

namespace plugin {

// True when `a` and `b` are legacy-equivalent:
// 1. identical (same type and content, or both null of one type);
// 2. both unknown, whatever their types;
// 3. neither unknown, and each is "empty": null, false, the number 0, the
//    empty string, or a collection or object without elements;
// 4. neither unknown nor empty, and both sets of one size whose every element
//    has an equivalent element in the other; both lists (or both tuples) of one
//    length, equivalent position by position; both maps (or both objects) with
//    the same keys, equivalent key by key; or both numbers that are not whole
//    and round to the same double.
bool LegacyEquivalent(const HostValue& a, const HostValue& b);

// True for a known false, number 0 or empty string.
bool IsZeroPrimitive(const HostValue& v);

// The text of a primitive value as the planner compares it: null is the
// empty string, a string itself, a bool "true" or "false", a number its
// decimal text (equal numbers have equal text), an unknown value the legacy
// unknown marker. Collections have no text of their own and give "".
std::string ComparisonText(const HostValue& v);

}  // namespace plugin
