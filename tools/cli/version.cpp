/*
 * Carries out the version command: a help request is answered first, any other argument is refused
 * as a usage error, and a bare call prints one line with the version the build defines.
 */
#include <cstdio>
#include <string>

#include "tools/cli/command.h"

namespace vvr::cli {

int RunVersion(Arguments args) {
  if (WantsHelp(args)) {
    puts(
        "Usage: vevovurerera version\n"
        "       vevovurerera --version\n"
        "\n"
        "Prints the version of the tool and of the project.\n"
        "\n"
        "Exit codes:\n"
        "  0  printed\n"
        "  2  a wrong command line");
    return kExitOk;
  }
  if (!args.empty()) {
    return UsageError("version", "version takes no arguments, not '" + std::string(args[0]) + "'");
  }
  printf("vevovurerera %s\n", VVR_PROJECT_VERSION);  // set by the build
  return kExitOk;
}

}  // namespace vvr::cli
