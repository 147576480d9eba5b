// What the tool's commands print: lines a script can split on tabs and line feeds, and JSON,
// one cJSON tree printed as one line.

#ifndef VVR_TOOLS_CLI_OUTPUT_H_
#define VVR_TOOLS_CLI_OUTPUT_H_

#include <cjson/cJSON.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_tree.h"

namespace vvr::cli {

// Prints `root` without white space, and a line feed, on standard output.
inline void PrintJsonLine(const cJSON* root) {
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(root), &cJSON_free);
  printf("%s\n", text ? text.get() : "null");
}

// `text` on one line: the backslash, tab, line feed and carriage return written as the escapes
// \\, \t, \n and \r, every other byte as it is.
std::string OneLine(std::string_view text);

// A path on one line as it is, backslashes (Windows's separators) included: only a tab, line
// feed or carriage return, which a name may hold on Linux alone, is escaped as OneLine does.
std::string PathOnOneLine(std::string_view path);

}  // namespace vvr::cli

#endif  // VVR_TOOLS_CLI_OUTPUT_H_
