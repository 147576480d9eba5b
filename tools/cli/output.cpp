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

std::string PathOnOneLine(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\t' || path[i] == '\n' || path[i] == '\r') {
      out.append(path.substr(start, i - start));
      out += OneLine(path.substr(i, 1));
      start = i + 1;
    }
  }
  out.append(path.substr(start));
  return out;
}

}  // namespace vvr::cli
