#include <cstdio>

#include "tools/cli/command.h"

namespace vvr::cli {

int RunVersion(Arguments args) {
  if (WantsHelp(args)) {
    puts("usage: vevovurerera version\nPrints the version of the tool and of the project.");
    return kExitOk;
  }
  printf("vevovurerera %s\n", VVR_PROJECT_VERSION);  // set by the build
  return kExitOk;
}

}  // namespace vvr::cli
