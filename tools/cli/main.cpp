// vevovurerera: the command-line tool of the service.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/backend/serve_command.h"
#include "tools/cli/command.h"

namespace vvr::cli {
namespace {

const Command kCommands[] = {
    {"backend", "backend serve DIR [--port N] [--bind ADDR]", "run the reference back end",
     &RunBackend},
    {"get", "get IDS [--edition CODE] [--slow]",
     "print an entry's cached configuration as its client receives it", &RunGet},
    {"help", "help [COMMAND]", "show the help of the tool or of one command", &RunHelp},
    {"mid", "mid [--json]", "print the machine identifiers and their hardware texts", &RunMid},
    {"quit", "quit [--edition CODE]", "close the running services of this user, or one edition's",
     &RunQuit},
    {"reg", "reg get|set|delete|list|oem-set|oem-show|oem-unset ...",
     "read and write the registry store and the OEM override", &RunReg},
    {"status", "status [--edition CODE] [--json]",
     "show whether the service runs and what it keeps (exit 3 when it does not run)", &RunStatus},
    {"stub",
     "stub --stub-id ID --ids IDS [--param KEY=VALUE]... [--count N] [--timeout SECONDS] "
     "[--unregister] [--edition CODE]",
     "register as a client and print every push as one JSON line", &RunStub},
    {"version", "version", "print the tool's version", &RunVersion},
};

void PrintUsage(FILE* out) {
  fprintf(out,
          "Usage: vevovurerera COMMAND [ARGUMENTS]\n"
          "       vevovurerera help [COMMAND] | COMMAND --help\n"
          "       vevovurerera --help | --version\n\n"
          "Commands:\n");
  for (const Command& command : kCommands) {
    fprintf(out, "  %-10s %s\n", command.name, command.summary);
  }
  fprintf(out,
          "\nEvery option that takes a value may be given as --name VALUE or --name=VALUE.\n"
          "Errors are one line on standard error; values from the command line, files, keys\n"
          "and names are quoted 'like this'.\n"
          "\nExit codes:\n"
          "  0  success\n"
          "  1  the operation failed\n"
          "  2  a wrong command line\n"
          "A command may document further codes in its own --help.\n");
}

const Command* FindCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    if (name == command.name) {
      return &command;
    }
  }
  return nullptr;
}

// "--name=value" as the two words "--name" "value", so that each command's parser sees one
// form only. Only options are split: a word that does not start with "--" is a value.
std::vector<std::string_view> SplitOptionValues(const std::vector<std::string_view>& args) {
  std::vector<std::string_view> words;
  for (std::string_view arg : args) {
    size_t equals = arg.find('=');
    if (arg.starts_with("--") && equals != std::string_view::npos && equals > 2) {
      words.push_back(arg.substr(0, equals));
      words.push_back(arg.substr(equals + 1));
    } else {
      words.push_back(arg);
    }
  }
  return words;
}

}  // namespace

int RunHelp(Arguments args) {
  if (args.empty()) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (args.size() > 1) {
    return UsageError("help", "help takes one COMMAND, not also '" + std::string(args[1]) + "'");
  }
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    puts(
        "Usage: vevovurerera help [COMMAND]\n"
        "\n"
        "Prints the tool's help, or COMMAND's (the same as vevovurerera COMMAND --help).\n"
        "\n"
        "Exit codes:\n"
        "  0  printed\n"
        "  2  a wrong command line (an unknown COMMAND, say)");
    return kExitOk;
  }
  const Command* command = FindCommand(args[0]);
  if (command == nullptr) {
    return UsageError("help", "unknown command '" + std::string(args[0]) + "'");
  }
  const std::string_view help[] = {"--help"};
  return command->run(Arguments(help));
}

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
  std::vector<std::string_view> args = SplitOptionValues({argv + 1, argv + argc});
  if (args.empty()) {
    return UsageError("", "no command given");
  }
  if (args[0] == "-h" || args[0] == "--help") {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (args[0] == "--version") {
    return RunVersion(Arguments(args).subspan(1));
  }
  if (const Command* command = FindCommand(args[0])) {
    return command->run(Arguments(args).subspan(1));
  }
  return UsageError("", "unknown command '" + std::string(args[0]) + "'");
}
