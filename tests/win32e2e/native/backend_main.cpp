// The reference back end as a program of its own, for the Windows build, whose own tool runs
// on Windows and leaves the back end out: `vevovurerera-backend serve DIR [--port N]
// [--bind ADDR]` takes the words that follow `vevovurerera backend` on the Linux tool and
// answers as that does.

#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/backend/serve_command.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::string_view arg : args) {
    if (arg == "--version") {
      printf("vevovurerera-backend %s\n", VVR_PROJECT_VERSION);
      return 0;
    }
    if (arg == "-h" || arg == "--help") {
      printf("vevovurerera-backend takes the words after `vevovurerera backend`:\n\n");
      fflush(stdout);
      break;
    }
  }
  return vvr::cli::RunBackend(args);
}
