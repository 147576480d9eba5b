// vevovurerera-host: a minimal host program for the service. It loads the library from the
// folder "VevovuRerera" beside its own file, as an edition's host application does, and drives
// it. Installed under an edition's host executable name, it makes that edition detectable.
//
// The host exists only to carry the service, so it ends when the service ends, in both modes.
// ITrayClient tells a host nothing of that, so the host watches the service's public face: the
// window clients find it by (the edition's main-window class name as class and title). That
// window goes first when the service closes, whoever closed it, and a window of that name in
// this session is ours: the edition's single-instance guard keeps out a second service.

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/file_util.h"
#include "edition/edition.h"
#include "edition/service_names.h"
#include "entry/tray_client.h"
#include "net/net_library_outcome.h"
#include "platform/module.h"
#include "platform/named_mutex.h"
#include "platform/no_destructor.h"
#include "platform/paths.h"
#include "platform/stop_signal.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/ui.h"

namespace {

namespace platform = vvr::platform;

constexpr int kExitOk = 0;
constexpr int kExitLoadFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitAnotherInstance = 3;
constexpr int kExitNotStarted = 4;

// How often the host looks for the service's window until it appears, and for the network
// library's record in the first seconds after: start-up only. Once both are settled the host
// sleeps until a stop request or the window's end wakes it.
constexpr uint32_t kPollMs = 20;
// How long a started service may take to show its window; a main window that could not be
// created never shows one. Generous: a sanitizer build on a loaded machine starts slowly.
constexpr int kWindowAppearSeconds = 30;
constexpr uint32_t kQuitPostTimeoutMs = 5000;

// The program's name as it was started (an edition's host name, say), for every message.
std::string gProgram = "vevovurerera-host";

// SIGINT and SIGTERM, or Ctrl+C on Windows, taken from before the service starts; null in
// --run mode for an edition without a service window, where they keep their default effect.
// Shared with the window's notification, which may come after the waits here have ended.
std::shared_ptr<platform::StopSignal> gStop;

bool StopRequested() {
  return gStop != nullptr && gStop->Requested();
}

void PrintError(const std::string& message) {
  fprintf(stderr, "%s: %s\n", gProgram.c_str(), message.c_str());
}

void PrintUsage() {
  const char* p = gProgram.c_str();
  printf(
      "Usage: %s [--run]\n"
      "       %s --help | --version\n"
      "\n"
      "Loads VevovuRerera/VevovuRerera.so from the folder of this program and runs the service\n"
      "until it ends: by the quit message (vevovurerera quit), by SIGINT or SIGTERM, or by a\n"
      "failure of its own.\n"
      "\n"
      "  (no option)  create a tray client and call Init(0) and Start; once the service has\n"
      "               ended, or on SIGINT or SIGTERM, call Stop and Release, and exit\n"
      "  --run        call RunVevovuRerera, which returns when the service has ended; SIGINT\n"
      "               and SIGTERM close the service as the quit message does\n"
      "\n"
      "The host watches the service's window, named by its edition's main-window class; an\n"
      "edition without one is ended by SIGINT or SIGTERM only. When the service runs without\n"
      "its network library (refused, or no file), the host says so once on standard error:\n"
      "\"network library: refused: REASON\" (the same line as vevovurerera status).\n"
      "\n"
      "Exit codes:\n"
      "  0  the service ran and ended (quit, SIGINT or SIGTERM)\n"
      "  1  the library or one of its exports could not be loaded\n"
      "  2  a wrong command line\n"
      "  3  the service did not start: another instance of this edition runs\n"
      "  4  the service could not start: its runtime folder is refused, or its window did not\n"
      "     appear within %d s\n",
      p, p, kWindowAppearSeconds);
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

// What the host knows of the service it carries: the edition the service will detect (this
// program's own folder is where the service looks for its host), by its window and guard.
struct ServiceNames {
  std::wstring window;  // the edition's main-window class: class name and title; may be empty
  std::wstring guard;   // the single-instance mutex name; may be empty
  std::wstring outcomeRecord;  // where the service records its network library; may be empty
};

ServiceNames NamesOfOwnEdition() {
  ServiceNames names;
  // This program is the module the detection starts from: its folder holds the host itself.
  if (const vvr::EditionRow* row = DetectEditionRow(0)) {
    names.window = row->mainWndClass != nullptr ? row->mainWndClass : L"";
    names.guard = row->mutexName != nullptr ? row->mutexName : L"";
    names.outcomeRecord = vvr::NetLibraryOutcomePath(*row);
  }
  return names;
}

// A service without its network library runs on from its cache and says so only in its log;
// the host says it once, on standard error, as soon as the service has recorded its load. The
// record of this run is the one this process wrote (the service runs inside the host).
class NetLibraryReport {
 public:
  explicit NetLibraryReport(const ServiceNames& names) : path_(names.outcomeRecord) {}

  // Whether the record needs no more looking at.
  bool done() const { return done_ || path_.empty(); }

  // Called while the service runs, after its window appeared; looks at the record until this
  // run's is there or 10 s have passed.
  void Poll() {
    if (done_ || path_.empty()) {
      return;
    }
    if (++polls_ > kRecordWaitPolls) {
      done_ = true;
      return;
    }
    std::string text;
    if (!ReadWholeFile(path_, &text)) {
      return;
    }
    std::optional<vvr::NetLibraryOutcome> outcome = vvr::ParseNetLibraryOutcome(text);
    if (!outcome || outcome->processId != platform::CurrentProcessId()) {
      return;
    }
    done_ = true;
    if (outcome->kind != vvr::NetLibraryOutcome::Kind::kLoaded) {
      PrintError(vvr::NetLibraryOutcomeLine(*outcome));
    }
  }

 private:
  static constexpr int kRecordWaitPolls = 10000 / static_cast<int>(kPollMs);
  std::wstring path_;
  bool done_ = false;
  int polls_ = 0;
};

platform::WindowHandle FindServiceWindow(const ServiceNames& names) {
  return names.window.empty() ? platform::WindowHandle()
                              : platform::FindWindow(names.window, names.window);
}

// True when another holder has the edition's guard right now.
bool GuardHeldElsewhere(const ServiceNames& names) {
  if (names.guard.empty()) {
    return false;
  }
  std::unique_ptr<platform::NamedMutex> probe;
  return platform::NamedMutex::Create(names.guard, &probe).Is(platform::ErrorKind::kAlreadyExists);
}

void ReportAnotherInstance() {
  PrintError("the service did not start: another instance of this edition runs");
}

void ReportNoWindow(const ServiceNames& names) {
  PrintError("the service could not start: its window '" + Narrow(names.window) +
             "' did not appear within " + std::to_string(kWindowAppearSeconds) +
             " s (see the service's log)");
}

enum class Wait { kStopRequested, kServiceEnded, kNeverAppeared };

// Waits for the service's window to appear and then to go, or for a stop request.
Wait WaitForService(const ServiceNames& names) {
  NetLibraryReport report(names);
  using Woken = platform::StopSignal::Woken;
  if (names.window.empty()) {
    while (gStop->Wait(platform::kInfinite) != Woken::kStopRequested) {
    }
    return Wait::kStopRequested;
  }
  const int appearPolls = kWindowAppearSeconds * 1000 / static_cast<int>(kPollMs);
  platform::WindowHandle window;
  for (int polls = 0; !window; ++polls) {
    if (gStop->Requested()) {
      return Wait::kStopRequested;
    }
    if (polls >= appearPolls) {
      return Wait::kNeverAppeared;
    }
    window = FindServiceWindow(names);
    if (!window && gStop->Wait(kPollMs) == Woken::kStopRequested) {
      return Wait::kStopRequested;
    }
  }
  // The service's window is this process's own: its end wakes the wait. A window of another
  // process (none should be found here) is looked at every kPollMs instead.
  std::shared_ptr<platform::StopSignal> stop = gStop;
  bool told = platform::NotifyWhenWindowGoes(window, [stop] { stop->Interrupt(); });
  while (!told || !report.done()) {
    if (!platform::IsWindow(window)) {
      return Wait::kServiceEnded;
    }
    report.Poll();
    if (gStop->Wait(kPollMs) == Woken::kStopRequested) {
      return Wait::kStopRequested;
    }
  }
  return gStop->Wait(platform::kInfinite) == Woken::kStopRequested ? Wait::kStopRequested
                                                                   : Wait::kServiceEnded;
}

int RunTrayClient(const platform::DynamicLibrary& library, const std::wstring& path,
                  const ServiceNames& names) {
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
    ReportAnotherInstance();
    return kExitAnotherInstance;
  }
  Wait ended = WaitForService(names);
  // Stop finds no window once the service has closed itself, and Release waits for its thread.
  client->Stop();
  client->Release();
  if (ended == Wait::kNeverAppeared) {
    ReportNoWindow(names);
    return kExitNotStarted;
  }
  return kExitOk;
}

// Beside RunVevovuRerera, which holds the main thread: notes that the service's window
// appeared, and turns a stop request into the quit message for this process's service only.
// Only for an edition with a service window, whose stop requests the host takes.
class RunWatcher {
 public:
  explicit RunWatcher(const ServiceNames& names) : names_(names), thread_([this] { Watch(); }) {}
  ~RunWatcher() {
    gStop->Interrupt();
    thread_.join();
  }
  RunWatcher(const RunWatcher&) = delete;
  RunWatcher& operator=(const RunWatcher&) = delete;

  bool seen() const { return seen_.load(); }

 private:
  void Watch() {
    platform::SetCurrentThreadName("host-watcher");
    using Woken = platform::StopSignal::Woken;
    platform::WindowHandle window;
    NetLibraryReport report(names_);
    for (;;) {
      if (!window) {
        window = FindServiceWindow(names_);
        seen_.store(static_cast<bool>(window) || seen_.load());
      } else {
        report.Poll();
      }
      if (window && gStop->Requested()) {
        platform::Status status = platform::PostRegisteredMessageToProcessOf(
            window, vvr::kQuitMessageName, 0, 0, kQuitPostTimeoutMs);
        if (!status.ok() && !status.Is(platform::ErrorKind::kNotFound)) {
          PrintError("cannot close the service: " + status.message());
        }
        return;  // nothing is left to do: the quit ends the run
      }
      // Until the window is found and the record settled it looks every kPollMs; then it
      // sleeps until a stop request, or the end of the run, wakes it.
      bool settled = window && report.done();
      Woken woken = gStop->Wait(settled ? platform::kInfinite : kPollMs);
      if (woken == Woken::kInterrupted) {
        return;
      }
      if (woken == Woken::kStopRequested && !window) {
        platform::SleepMs(kPollMs);  // a request before the window: it is posted once it comes
      }
    }
  }

  const ServiceNames& names_;
  std::atomic<bool> seen_{false};
  std::thread thread_;
};

int RunService(const platform::DynamicLibrary& library, const std::wstring& path,
               const ServiceNames& names) {
  RunVevovuRereraFunction run = nullptr;
  if (!FindExport(library, path, "RunVevovuRerera", &run)) {
    return kExitLoadFailed;
  }
  // RunVevovuRerera says nothing of a refused start, and a window found while another instance
  // runs would be that instance's: the guard tells, before the service is asked to start.
  if (GuardHeldElsewhere(names)) {
    ReportAnotherInstance();
    return kExitAnotherInstance;
  }
  bool seen = false;
  if (names.window.empty()) {
    run(0);  // no window to watch for, and the stop signals keep their default effect
  } else {
    RunWatcher watcher(names);
    run(0);
    seen = watcher.seen();
  }
  if (seen || names.window.empty() || StopRequested()) {
    return kExitOk;
  }
  // Another instance may have taken the guard in the meantime; else the window never came.
  if (GuardHeldElsewhere(names)) {
    ReportAnotherInstance();
    return kExitAnotherInstance;
  }
  ReportNoWindow(names);
  return kExitNotStarted;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
    gProgram = Narrow(platform::FileNameOf(platform::Utf8ToWide(argv[0])));
  }
  bool runMode = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "-h" || arg == "--help") {
      PrintUsage();
      return kExitOk;
    }
    if (arg == "--version") {
      printf("%s %s\n", gProgram.c_str(), VVR_PROJECT_VERSION);  // set by the build
      return kExitOk;
    }
    if (arg == "--run") {
      runMode = true;
      continue;
    }
    PrintError("unknown argument '" + std::string(arg) + "'; see " + gProgram + " --help");
    return kExitUsage;
  }

  const ServiceNames names = NamesOfOwnEdition();
  // Before anything starts, so that no stop request is lost. An edition without a service
  // window cannot be closed by the host in --run mode: the signals keep their default effect.
  if (!runMode || !names.window.empty()) {
    gStop = std::make_shared<platform::StopSignal>();
    // Held to the process's very end: a request that comes while the program is already
    // ending (its service closed by the quit message, say) must not turn a clean exit into a
    // death by the signal, as it would once the default handling came back at exit.
    static vvr::NoDestructor<std::shared_ptr<platform::StopSignal>> keptToTheEnd(gStop);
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
  // The service runs on without its runtime folder, unguarded and unreachable by its clients
  // and the quit message; a host refuses to start it so.
  std::wstring runtime;
  if (platform::Status status = platform::RuntimeDir(&runtime); !status.ok()) {
    PrintError("the service could not start: its runtime folder is refused: " + status.message());
    return kExitNotStarted;
  }
  return runMode ? RunService(*library, path, names) : RunTrayClient(*library, path, names);
}
