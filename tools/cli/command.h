// The subcommands of the `vevovurerera` tool: each parses its own arguments and returns the
// process's exit code.

#ifndef VVR_TOOLS_CLI_COMMAND_H_
#define VVR_TOOLS_CLI_COMMAND_H_

#include <span>
#include <string>
#include <string_view>

namespace vvr::cli {

// Exit codes shared by every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the operation was refused or failed
inline constexpr int kExitUsage = 2;   // the command line is wrong

using Arguments = std::span<const std::string_view>;

struct Command {
  const char* name;
  const char* synopsis;  // the usage line after "vevovurerera "
  const char* summary;   // one line for the list of subcommands
  int (*run)(Arguments args);
};

// One line on standard error, prefixed with the tool's name.
void PrintError(std::string_view message);
// True when `args` asks for help (-h or --help anywhere).
bool WantsHelp(Arguments args);
// A wrong command line: one line naming the problem and where the command's help is, then
// kExitUsage. `command` is the words after the tool's name ("reg", "stub").
int UsageError(std::string_view command, std::string_view problem);

int RunGet(Arguments args);
int RunHelp(Arguments args);
int RunMid(Arguments args);
int RunQuit(Arguments args);
int RunReg(Arguments args);
int RunStatus(Arguments args);
int RunStub(Arguments args);
int RunVersion(Arguments args);

}  // namespace vvr::cli

#endif  // VVR_TOOLS_CLI_COMMAND_H_
