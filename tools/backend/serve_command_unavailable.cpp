// The `backend` subcommand where the reference back end is not built (the Windows tool): the
// back end runs on Linux, where the tests and the demo start it.

#include <cstdio>
#include <iostream>
#include <ostream>

#include "tools/backend/serve_command.h"

namespace vvr::cli {

int RunBackend(std::span<const std::string_view> args, std::ostream&, std::ostream& err) {
  for (std::string_view arg : args) {
    if (arg == "-h" || arg == "--help") {
      printf(
          "Usage: vevovurerera backend serve DIR [--port N] [--bind ADDR]\n"
          "The reference back end is not part of this build; run it from the Linux build.\n");
      return 0;
    }
  }
  err << "vevovurerera: the reference back end is not part of this build\n";
  return 1;
}

int RunBackend(std::span<const std::string_view> args) {
  return RunBackend(args, std::cout, std::cerr);
}

}  // namespace vvr::cli
