// The reference back end as a program of its own, for the Windows build, whose own tool runs
// on Windows and leaves the back end out: `vevovurerera-backend serve DIR [--port N]
// [--bind ADDR]`, the same command line and output as `vevovurerera backend` of the Linux tool.

#include <string_view>
#include <vector>

#include "tools/backend/serve_command.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return vvr::cli::RunBackend(args);
}
