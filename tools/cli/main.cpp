// vevovurerera: the command-line tool of the service.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/backend/serve_command.h"
#include "tools/cli/command.h"

namespace vvr::cli {
namespace {

// The one table behind both dispatch and help: main compares the first word with each name, and
// PrintUsage lists the rows in this order, so a new row is enough to add a subcommand. RunBackend
// has two overloads; the type of the run member picks the one that takes only the arguments.
const Command kCommands[] = {
    {"backend", "backend serve DIR [--port N] [--bind ADDR]", "run the reference back end",
     &RunBackend},
    {"mid", "mid [--json]", "print the machine identifiers and their hardware texts", &RunMid},
    {"quit", "quit", "close every running service of this user", &RunQuit},
    {"reg", "reg get|set|delete|list|oem-set ...", "read and write the registry store", &RunReg},
    {"status", "status [--edition CODE] [--json]",
     "show what the service keeps: its cache, registrations and whether it runs", &RunStatus},
    {"stub",
     "stub --stub-id ID --ids IDS [--param KEY=VALUE]... [--count N] [--timeout SECONDS] "
     "[--unregister]",
     "register as a client and print every push as one JSON line", &RunStub},
    {"version", "version", "print the tool's version", &RunVersion},
};

void PrintUsage(FILE* out) {
  fprintf(out,
          "Usage: vevovurerera COMMAND [ARGUMENTS]\n"
          "       vevovurerera COMMAND --help\n"
          "       vevovurerera --help | --version\n\n"
          "Commands:\n");
  for (const Command& command : kCommands) {
    // Names are padded to ten columns; a longer one would push its summary out of line.
    fprintf(out, "  %-10s %s\n", command.name, command.summary);
  }
  fprintf(out,
          "\nExit codes:\n"
          "  0  success\n"
          "  1  the operation failed\n"
          "  2  a wrong command line\n"
          "A command may document further codes in its own --help.\n");
}

}  // namespace

void PrintError(std::string_view message) {
  // A string_view need not end in a NUL, so the precision tells printf where to stop.
  fprintf(stderr, "vevovurerera: %.*s\n", static_cast<int>(message.size()), message.data());
}

int UsageError(std::string_view command, std::string_view problem) {
  // An empty command stands for the tool itself: "" points to "vevovurerera --help", "mid" to
  // "vevovurerera mid --help".
  std::string see =
      command.empty() ? "vevovurerera --help" : "vevovurerera " + std::string(command) + " --help";
  fprintf(stderr, "vevovurerera: %.*s; see %s\n", static_cast<int>(problem.size()), problem.data(),
          see.c_str());
  return kExitUsage;
}

bool WantsHelp(Arguments args) {
  for (std::string_view arg : args) {
    if (arg == "-h" || arg == "--help") {
      return true;
    }
  }
  return false;
}

}  // namespace vvr::cli

int main(int argc, char** argv) {
  using namespace vvr::cli;
  // The views point into argv's strings, which last as long as the process, so commands may keep
  // them while they run.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    return UsageError("", "no command given");
  }
  // Only the first word is tested, so "mid --help" goes on to the command and prints that
  // command's help.
  if (args[0] == "-h" || args[0] == "--help") {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (args[0] == "--version") {
    // Runs the same code as the version subcommand; words after the option are passed on for it to
    // judge.
    return RunVersion(Arguments(args).subspan(1));
  }
  for (const Command& command : kCommands) {
    if (args[0] == command.name) {
      return command.run(Arguments(args).subspan(1));
    }
  }
  return UsageError("", "unknown command '" + std::string(args[0]) + "'");
}
