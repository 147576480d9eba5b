// New clients registering in a burst: N registrations of distinct ids strings handed to the main
// window on its user-interface thread, timed until every one is handled and the registration
// file holds them (what fits its section). Beside it, the floor under the file's part: the
// same N keys set in the file's text in memory and the text written once, as one atomic
// replacement of the file. The window runs in an edition installed in a throw-away folder.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/median_reporter.h"
#include "bench/scratch_folders.h"
#include "edition/edition.h"
#include "ipc/ipc_message.h"
#include "mainwnd/main_wnd.h"
#include "platform/ini.h"
#include "platform/module.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/ui.h"

namespace {

namespace platform = vvr::platform;

constexpr uint32_t kRunMessage = platform::WM_USER + 1;

// The main window on a thread of its own, with a window of the bench's beside it that runs
// work on that thread.
class UiThread {
 public:
  explicit UiThread(CMainWnd& wnd) : wnd_(wnd) {
    platform::Event ready(platform::Event::ResetMode::kManual);
    thread_ = platform::NativeThread::Start([this, &ready] {
      control_ = platform::CreateWindow(
          L"", L"", [](platform::WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
            if (m == kRunMessage) {
              (*reinterpret_cast<const std::function<void()>*>(lp))();
              return intptr_t{1};
            }
            return platform::DefWindowProc(w, m, wp, lp);
          });
      created_ = wnd_.Create();
      ready.Set();
      platform::Message message;
      while (platform::GetMessage(&message)) {
        platform::DispatchMessage(message);
      }
    });
    platform::WaitForEvent(ready, platform::kInfinite);
  }
  ~UiThread() {
    Run([this] {
      platform::SendMessage(wnd_.window(), platform::WM_CLOSE, 0, 0);
      platform::PostQuitMessage(0);
    });
    thread_->Wait(platform::kInfinite);
  }
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  bool created() const { return created_; }
  void Run(const std::function<void()>& work) {
    platform::SendMessage(control_, kRunMessage, 0, reinterpret_cast<intptr_t>(&work));
  }

 private:
  CMainWnd& wnd_;
  std::shared_ptr<platform::NativeThread> thread_;
  platform::WindowHandle control_;
  bool created_ = false;
};

std::filesystem::path gRegistrationFile;
CMainWnd* gWnd = nullptr;
UiThread* gUi = nullptr;
int gRound = 0;

// A main window of its own for each run: a file found full stays so for the window's life.
class FreshWindow {
 public:
  FreshWindow() : ui_(wnd_) {
    gWnd = &wnd_;
    gUi = &ui_;
    gRegistrationFile = platform::WideToUtf8(wnd_.registration_file());
  }
  ~FreshWindow() {
    gWnd = nullptr;
    gUi = nullptr;
  }
  FreshWindow(const FreshWindow&) = delete;
  FreshWindow& operator=(const FreshWindow&) = delete;

  bool ok() const { return ui_.created() && !gRegistrationFile.empty(); }

 private:
  CMainWnd wnd_;
  UiThread ui_;
};

std::vector<IPC::Message> Registrations(int count, int round) {
  std::vector<IPC::Message> messages;
  for (int i = 0; i < count; ++i) {
    std::wstring ids = L"r" + std::to_wstring(round) + L"_" + std::to_wstring(i);
    messages.push_back(*vvr::ipc::BuildRegClient(L"s" + ids, ids));
  }
  return messages;
}

int KeysInFile() {
  std::ifstream file(gRegistrationFile);
  std::string line;
  int keys = 0;
  while (std::getline(file, line)) {
    keys += line.find('=') != std::string::npos ? 1 : 0;
  }
  return keys;
}

void BM_RegistrationBurst(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  int keys = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<FreshWindow> window;
    window.emplace();
    if (!window->ok()) {
      state.SkipWithError("the main window did not start, or found no data folder");
      break;
    }
    std::filesystem::remove(gRegistrationFile);
    std::vector<IPC::Message> messages = Registrations(count, ++gRound);
    state.ResumeTiming();
    // As the channel hands them over: one message at a time, each a hand-over of its own.
    for (const IPC::Message& message : messages) {
      gUi->Run([&] { gWnd->OnClientMessage(message); });
    }
    gUi->Run([] { gWnd->FlushRegistrations(); });
    state.PauseTiming();
    keys = KeysInFile();
    window.reset();
    state.ResumeTiming();
  }
  state.counters["keys_written"] = keys;
}

// The file's part alone, at its least: the final text made in memory and written once.
void BM_RegistrationFloor(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  FreshWindow window;
  if (!window.ok()) {
    state.SkipWithError("the main window did not start, or found no data folder");
    return;
  }
  const std::string section = platform::WideToUtf8(vvr::kRegClientSection);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(gRegistrationFile);
    ++gRound;
    state.ResumeTiming();
    platform::Status status = platform::ProfileEdit(
        platform::Utf8ToWide(gRegistrationFile.string()),
        [&](std::string_view text) -> std::optional<std::string> {
          std::string edited(text);
          edited += "[" + section + "]\n";
          for (int i = 0; i < count; ++i) {
            edited += "r" + std::to_string(gRound) + "_" + std::to_string(i) + "=1\n";
          }
          return edited;
        });
    if (!status.ok()) {
      state.SkipWithError("the floor's write failed");
      break;
    }
  }
}

BENCHMARK(BM_RegistrationFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistrationBurst)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vvr::bench::ScratchFolders scratch("vvr-registration-bench");
  if (!scratch.ok()) {
    return 1;
  }
  // An edition installed in the scratch folder: its host beside the library's folder.
  std::filesystem::path product = std::filesystem::path(getenv("XDG_DATA_HOME")) / "product";
  std::filesystem::create_directories(product / "VevovuRerera");
  std::ofstream(product / "KestrelDesk") << "host";
  std::ofstream(product / "VevovuRerera" / "VevovuRerera.so");
  platform::SetThisModulePathForTesting(
      platform::Utf8ToWide((product / "VevovuRerera" / "VevovuRerera.so").string()));
  vvr::bench::InitializeWithRepetitions(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
