// vevovurerera-host: a minimal host program for the service. It loads the library from the
// folder "VevovuRerera" beside its own file, as an edition's host application does, and drives
// it. Installed under an edition's host executable name, it makes that edition detectable.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "entry/tray_client.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

namespace platform = vvr::platform;

constexpr int kExitOk = 0;
constexpr int kExitLoadFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotStarted = 3;

// How often the waiting host looks at the stop request.
constexpr uint32_t kStopPollMs = 50;

constexpr char kUsage[] =
    "usage: vevovurerera-host [--run]\n"
    "       vevovurerera-host --help | --version\n"
    "\n"
    "Loads VevovuRerera/VevovuRerera.so from the folder of this program and runs the service.\n"
    "\n"
    "  (no option)  create a tray client and call Init(0) and Start; on SIGINT or SIGTERM call\n"
    "               Stop and Release, and exit\n"
    "  --run        call RunVevovuRerera, which returns when the service has ended (by the\n"
    "               quit message: vevovurerera quit)\n"
    "\n"
    "exit codes:\n"
    "  0  the service ran and stopped cleanly\n"
    "  1  the library or one of its exports could not be loaded\n"
    "  2  a wrong command line\n"
    "  3  the service did not start: another instance of this edition runs\n";

// Set by the signal handler, which does nothing else; the main thread turns it into a Stop.
std::atomic<int> stopRequested{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch this");

extern "C" void OnStopSignal(int) {
  stopRequested.store(1);
}

void PrintError(const std::string& message) {
  fprintf(stderr, "vevovurerera-host: %s\n", message.c_str());
}

std::string Narrow(std::wstring_view text) {
  return platform::WideToUtf8(text);
}

// The library's path: <this program's folder>/VevovuRerera/VevovuRerera.so.
std::wstring LibraryPath() {
  std::wstring folder = platform::HostExecutablePath();
  platform::RemoveLastComponent(&folder);
  std::wstring name = L"VevovuRerera" + std::wstring(platform::SharedLibrarySuffix());
  return platform::JoinPath(platform::JoinPath(folder, L"VevovuRerera"), name);
}

template <typename Function>
bool FindExport(const platform::DynamicLibrary& library, const std::wstring& path, const char* name,
                Function* out) {
  *out = reinterpret_cast<Function>(library.Symbol(name));
  if (*out == nullptr) {
    PrintError(Narrow(path) + " has no export " + name);
    return false;
  }
  return true;
}

int RunTrayClient(const platform::DynamicLibrary& library, const std::wstring& path) {
  CreateTrayClientFunction create = nullptr;
  if (!FindExport(library, path, "CreateTrayClient", &create)) {
    return kExitLoadFailed;
  }
  ITrayClient* client = create(0, 0);
  if (client == nullptr) {
    PrintError(Narrow(path) + ": CreateTrayClient gave no tray client");
    return kExitLoadFailed;
  }
  client->Init(0);
  if (client->Start() == 0) {
    client->Release();
    PrintError("the service did not start: another instance of this edition runs");
    return kExitNotStarted;
  }
  while (stopRequested.load() == 0) {
    platform::SleepMs(kStopPollMs);
  }
  client->Stop();
  client->Release();
  return kExitOk;
}

int RunService(const platform::DynamicLibrary& library, const std::wstring& path) {
  RunVevovuRereraFunction run = nullptr;
  if (!FindExport(library, path, "RunVevovuRerera", &run)) {
    return kExitLoadFailed;
  }
  run(0);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  bool runMode = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      printf("vevovurerera-host %s\n", VVR_PROJECT_VERSION);  // set by the build
      return kExitOk;
    }
    if (arg == "--run") {
      runMode = true;
      continue;
    }
    PrintError("unknown argument '" + std::string(arg) + "'; see vevovurerera-host --help");
    return kExitUsage;
  }

  // Before anything starts, so that no stop request is lost. With --run the service ends by
  // its own close alone, and the signals keep their default effect.
  if (!runMode) {
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
  }

  std::wstring path = LibraryPath();
  std::unique_ptr<platform::DynamicLibrary> library;
  platform::Status loaded = platform::DynamicLibrary::Load(path, &library);
  if (!loaded.ok()) {
    // The loader's text names the file itself, mostly; the file is named in any case.
    std::string file = Narrow(path);
    std::string reason = loaded.message();
    PrintError(reason.find(file) != std::string::npos ? "cannot load " + reason
                                                      : "cannot load " + file + ": " + reason);
    return kExitLoadFailed;
  }
  return runMode ? RunService(*library, path) : RunTrayClient(*library, path);
}
