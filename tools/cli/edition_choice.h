// Which edition a command of the tool works for: the one named by --edition, else the one the
// tool is installed in, found as the service finds its own.

#ifndef VVR_TOOLS_CLI_EDITION_CHOICE_H_
#define VVR_TOOLS_CLI_EDITION_CHOICE_H_

#include <string>
#include <string_view>

#include "edition/deployment.h"

namespace vvr::cli {

// The edition whose product code is exactly `code`, or null.
const EditionRow* EditionByCode(std::string_view code);

// The edition the tool is installed in: its host executable one folder above the tool's own
// folder (the tool beside the service, in <product>/VevovuRerera/), else beside the tool. Null
// when neither holds one.
const EditionRow* EditionOfTool();

// The folder where the edition's service keeps its cache and registration file
// (<data folder>/VevovuRerera), worked out without creating anything; empty when the edition
// has no data folder or the user's folders are unknown.
std::wstring CacheFolderOf(const EditionRow& row);

// The edition for a command: the one `code` names when given, else the tool's own. Null, after
// one line on standard error, when there is none: *exitCode is then the code to exit with (a
// wrong product code is a wrong command line of `command`).
const EditionRow* ChooseEdition(std::string_view command, const std::string* code, int* exitCode);

// The product codes of this build's editions, comma-separated, for messages that tell how to
// choose one. With `withWindows`, only the editions whose service clients can reach (a main
// window class and a stub window prefix).
std::string EditionCodes(bool withWindows);

}  // namespace vvr::cli

#endif  // VVR_TOOLS_CLI_EDITION_CHOICE_H_
