// vevovurerera quit: closes every running service of this user with the quit message, or the
// service of one edition, and says which services closed. The broadcast reaches every process with
// a published window, stubs included, so the services are told apart by their windows: each
// edition's service publishes one under its main-window class name, and it goes when the service
// closes.

#include <cstdio>
#include <string>
#include <vector>

#include "edition/deployment.h"
#include "edition/service_names.h"
#include "platform/status.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "tools/cli/command.h"
#include "tools/cli/edition_choice.h"

namespace vvr::cli {

namespace {

// Each process gets this long to take the message; one that does not is skipped.
constexpr uint32_t kPerProcessTimeoutMs = 5000;
// How long a service that took the message may take to close.
constexpr int kCloseSeconds = 10;
constexpr uint32_t kPollMs = 20;

constexpr char kUsage[] =
    "Usage: vevovurerera quit [--edition CODE]\n"
    "\n"
    "Broadcasts the quit message \"kestrel_update_quit\" to every process of this user that\n"
    "has a window published, so that every running service of this desktop session closes\n"
    "as if its main window had been closed, and waits up to 10 s for them to close. Prints\n"
    "the services that closed, by product code: \"closed 1 service: kestrel\", or \"no service\n"
    "was running\". A service is known by its edition's window, so only the editions of this\n"
    "build are counted (the message reaches the others all the same).\n"
    "\n"
    "  --edition CODE  send the message only to the process of that edition's service, so\n"
    "                  that the other editions' services keep running\n"
    "\n"
    "Exit codes:\n"
    "  0  every running service closed, or none was running\n"
    "  1  the broadcast failed, or a service did not close in time\n"
    "  2  a wrong command line\n";

struct RunningService {
  std::string code;
  platform::WindowHandle window;
};

// The running services, of every edition or only of `only`.
std::vector<RunningService> FindRunningServices(const EditionRow* only) {
  std::vector<RunningService> running;
  for (const EditionRow& row : CurrentDeployment().editions) {
    if (row.mainWndClass == nullptr || row.productCode == nullptr) {
      continue;  // an edition without a service window has no service to find
    }
    if (only != nullptr && &row != only) {
      continue;
    }
    platform::WindowHandle window = platform::FindWindow(row.mainWndClass, row.mainWndClass);
    if (window) {
      running.push_back({platform::WideToUtf8(row.productCode), window});
    }
  }
  return running;
}

std::string CodesOf(const std::vector<RunningService>& services) {
  std::string codes;
  for (const RunningService& service : services) {
    codes += (codes.empty() ? "" : ", ") + service.code;
  }
  return codes;
}

}  // namespace

int RunQuit(Arguments args) {
  if (WantsHelp(args)) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  const EditionRow* only = nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--edition") {
      return UsageError("quit", "unknown argument '" + std::string(args[i]) + "'");
    }
    if (i + 1 == args.size()) {
      return UsageError("quit", "--edition needs a product code");
    }
    std::string code(args[++i]);
    only = EditionByCode(code);
    if (only == nullptr || only->mainWndClass == nullptr) {
      return UsageError("quit", "no edition with product code '" + code +
                                    "' and a service window (one of " + EditionCodes(true) + ")");
    }
  }
  std::vector<RunningService> running = FindRunningServices(only);
  if (only != nullptr) {
    // The edition's own process only: a broadcast would close every other edition too.
    if (!running.empty()) {
      platform::Status status = platform::PostRegisteredMessageToProcessOf(
          running.front().window, kQuitMessageName, 0, 0, kPerProcessTimeoutMs);
      if (!status.ok() && !status.Is(platform::ErrorKind::kNotFound)) {
        PrintError("cannot send the quit message to the service of '" + running.front().code +
                   "': " + status.message());
        return kExitFailed;
      }
    }
  } else {
    platform::Status status =
        platform::BroadcastRegisteredMessage(kQuitMessageName, 0, 0, kPerProcessTimeoutMs);
    if (!status.ok()) {
      PrintError("cannot broadcast the quit message: " + status.message());
      return kExitFailed;
    }
  }
  std::vector<RunningService> closed;
  for (int polls = kCloseSeconds * 1000 / static_cast<int>(kPollMs); !running.empty(); --polls) {
    for (auto it = running.begin(); it != running.end();) {
      if (!platform::IsWindow(it->window)) {
        closed.push_back(*it);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    if (running.empty() || polls == 0) {
      break;
    }
    platform::SleepMs(kPollMs);
  }
  if (closed.empty() && running.empty()) {
    puts("no service was running");
  } else if (!closed.empty()) {
    printf("closed %zu service%s: %s\n", closed.size(), closed.size() == 1 ? "" : "s",
           CodesOf(closed).c_str());
  }
  if (!running.empty()) {
    PrintError("still running after " + std::to_string(kCloseSeconds) + " s: " + CodesOf(running));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace vvr::cli
