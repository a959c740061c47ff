#include "plugin/codec/json_text.h"


namespace plugin {

std::string JSONReaderText(const char* what) {
  std::string_view s(what);
  if (!s.empty() && s[0] == '[') {
    // A text with no closing bracket and space is kept whole; "[x] bad" gives "bad".
    size_t end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

}  // namespace plugin
