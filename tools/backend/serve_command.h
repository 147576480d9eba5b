// The `backend` subcommand of the vevovurerera tool: `backend serve DIR [--port N] [--bind ADDR]`
// runs the reference back end (tools/backend/backend.h) in the foreground until SIGINT or
// SIGTERM.

#ifndef VVR_TOOLS_BACKEND_SERVE_COMMAND_H_
#define VVR_TOOLS_BACKEND_SERVE_COMMAND_H_

#include <iosfwd>
#include <span>
#include <string_view>

namespace vvr::cli {

// `args` are the words after "backend" on the command line, e.g. {"serve", "DIR", "--port",
// "0"}. Prints "listening on ADDR:PORT" (flushed) once the back end listens, then serves until
// SIGINT or SIGTERM. Returns the exit code: 0 after a clean stop or for --help, 2 for a usage
// error, a missing DIR or an address or port that cannot be used. Installs its own handlers
// for the two signals while it runs and puts the previous ones back before it returns.
int RunBackend(std::span<const std::string_view> args);

// The same with the standard streams given: `out` gets the help text and the "listening on"
// line, `err` the one-line error messages.
int RunBackend(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace vvr::cli

#endif  // VVR_TOOLS_BACKEND_SERVE_COMMAND_H_
