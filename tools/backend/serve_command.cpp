#include "tools/backend/serve_command.h"

#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "platform/stop_signal.h"
#include "platform/sync.h"
#include "tools/backend/backend.h"

namespace vvr::cli {

namespace {

constexpr std::string_view kHelp =
    R"(Usage: vevovurerera backend serve DIR [--port N] [--bind ADDR]

Runs the reference back end on DIR until SIGINT or SIGTERM. Every request reads DIR afresh:
  GET .../mod_list.js     answers DIR/mod_list.js (the query is ignored)
  POST .../_detail.php    answers the all configuration from DIR/entries/<ids>.json or,
                          for a slow body, the slow configuration from DIR/slow/<key>.json
  any other GET           answers 200 with an empty body (the statistics endpoint)
Every request is appended to DIR/requests.log as one JSON line; DIR/faults.json injects
delays, status codes, cut or garbage bodies and wrong lengths. See docs/backend.md.

Options:
  --port N      the port to listen on (default 47821); 0 picks a free one
  --bind ADDR   the address to listen on (default 127.0.0.1)
  --help        print this text

Once listening it prints one line "listening on ADDR:PORT".

Exit codes:
  0  stopped by SIGINT or SIGTERM, or --help
  2  usage error, DIR missing, or the address or port cannot be used (the port is taken)
)";

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (code != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

int UsageError(std::ostream& err, const std::string& message) {
  err << "vevovurerera: " << message << "; see vevovurerera backend --help\n";
  return kExitUsage;
}

}  // namespace

int RunBackend(std::span<const std::string_view> args) {
  return RunBackend(args, std::cout, std::cerr);
}

int RunBackend(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      out << kHelp;
      return kExitOk;
    }
  }
  if (args.empty() || args[0] != "serve") {
    return UsageError(err, args.empty() ? "missing command serve"
                                        : "unknown command '" + std::string(args[0]) + "'");
  }
  BackendOptions options;
  bool haveDir = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--port" || arg == "--bind") {
      if (i + 1 == args.size()) {
        return UsageError(err, std::string(arg) + " needs a value");
      }
      std::string_view value = args[++i];
      if (arg == "--bind") {
        options.bind = value;
        continue;
      }
      std::optional<int> port = ParsePort(value);
      if (!port) {
        return UsageError(err,
                          "--port takes a port from 0 to 65535, not '" + std::string(value) + "'");
      }
      options.port = *port;
    } else if (arg.starts_with("-")) {
      return UsageError(err, "unknown option '" + std::string(arg) + "'");
    } else if (haveDir) {
      return UsageError(err, "serve takes one DIR, not also '" + std::string(arg) + "'");
    } else {
      options.dir = arg;
      haveDir = true;
    }
  }
  if (!haveDir) {
    return UsageError(err, "missing DIR");
  }

  // The handlers go in before the server starts, so that a signal arriving at any moment
  // after the "listening" line stops the back end cleanly instead of killing it.
  platform::StopSignal stop;
  std::string bind = options.bind;
  Backend backend(std::move(options));
  std::string error;
  if (!backend.Start(&error)) {
    err << "vevovurerera: " << error << "\n";
    return kExitUsage;
  }
  out << "listening on " << bind << ":" << backend.port() << std::endl;
  while (stop.Wait(platform::kInfinite) != platform::StopSignal::Woken::kStopRequested) {
  }
  backend.Stop();
  return kExitOk;
}

}  // namespace vvr::cli
