/*
 * Chooses the message for a value of the wrong kind from the kind of the wanted type. The switch
 * has no default, so a kind without a case falls to the general "a value is required"; a tuple of
 * the wrong length has its own text, which names the wanted length.
 */
#include "plugin/codec/required_text.h"

namespace plugin {

std::string RequiredText(const HostType& t) {
  switch (t.kind()) {
    case TypeKind::kBool:
      return "bool is required";
    case TypeKind::kNumber:
      return "number is required";
    case TypeKind::kString:
      return "string is required";
    case TypeKind::kList:
      return "a list is required";
    case TypeKind::kSet:
      return "a set is required";
    case TypeKind::kMap:
      return "a map is required";
    case TypeKind::kTuple:
      return "a tuple is required";
    case TypeKind::kObject:
      return "an object is required";
    case TypeKind::kDynamic:
      return "a dynamic value is required";
  }
  return "a value is required";
}

std::string TupleLengthText(size_t length) {
  return "a tuple of length " + std::to_string(length) + " is required";
}

}  // namespace plugin
