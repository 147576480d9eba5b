#include <cstdio>
#include <string>

#include "platform/status.h"
#include "platform/ui.h"
#include "tools/cli/command.h"

namespace vvr::cli {

namespace {

constexpr wchar_t kQuitMessage[] = L"kestrel_update_quit";
// Each process gets this long to take the message; one that does not is skipped.
constexpr uint32_t kPerProcessTimeoutMs = 5000;

}  // namespace

int RunQuit(Arguments args) {
  if (WantsHelp(args)) {
    puts(
        "usage: vevovurerera quit\n"
        "Broadcasts the quit message \"kestrel_update_quit\" to every process of this user that\n"
        "has a window published, so that every running service of this desktop session closes\n"
        "as if its main window had been closed. Prints how many processes took the message.\n"
        "exit codes: 0 sent (also when no process took it), 1 the broadcast failed, 2 a wrong\n"
        "command line.");
    return kExitOk;
  }
  if (!args.empty()) {
    PrintError("quit takes no arguments, not '" + std::string(args[0]) + "'");
    return kExitUsage;
  }
  int reached = 0;
  platform::Status status =
      platform::BroadcastRegisteredMessage(kQuitMessage, 0, 0, kPerProcessTimeoutMs, &reached);
  if (!status.ok()) {
    PrintError("cannot broadcast the quit message: " + status.message());
    return kExitFailed;
  }
  printf("quit sent to %d process%s\n", reached, reached == 1 ? "" : "es");
  return kExitOk;
}

}  // namespace vvr::cli
