/*
 * Escapes text so that it fits one field of a tab-separated line; escaping the backslash too keeps
 * a literal \t distinct from a tab.
 */
#include "tools/cli/output.h"

namespace vvr::cli {

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace vvr::cli
