/*
 * Appends each step's text in order, outermost first, so attribute "a" then index 3 gives ".a[3]",
 * leading dot included.
 */
#include "plugin/codec/path.h"

#include "base/quote.h"

namespace plugin {

std::string PathText(const Path& path) {
  std::string out;
  for (const auto& step : path) {
    switch (step.kind) {
      case PathStep::Kind::kAttribute:
        out += '.';
        out += step.name;
        break;
      case PathStep::Kind::kStringKey:
        out += '[';
        // Quoting keeps the string key "3" distinct from the index 3, which is written bare.
        out += base::QuoteText(step.name);
        out += ']';
        break;
      case PathStep::Kind::kIntKey:
        out += '[';
        out += std::to_string(step.index);
        out += ']';
        break;
      case PathStep::Kind::kOtherKey:
        // OtherKey() stores nothing of the key, so different keys give the same text here.
        out += "[?]";
        break;
    }
  }
  return out;
}

}  // namespace plugin
