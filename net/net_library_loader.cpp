#include "net/net_library_loader.h"

#include "base/file_util.h"
#include "base/log.h"
#include "base/singleton.h"
#include "edition/edition.h"
#include "edition/identity.h"
#include "edition/service_names.h"
#include "net/net_library_outcome.h"
#include "net/signer_check.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

// The check itself says nothing; without this line a service that runs without its network
// library would give no hint why.
void LogRefusal(const std::wstring& path, const std::string& reason) {
  std::string line = "network library " + vvr::platform::WideToUtf8(path) + " refused: " + reason;
  // The text goes through "%s", so a percent sign in the path is not read as a format.
  SmartLogSizedA(line.size(), "%s", line.c_str());
}

// Replaces the record of the last load beside the cache, whole: a reader sees the old record or
// the new one, never a mix. A failure only costs the record, never the load.
void RecordOutcome(int levels, vvr::NetLibraryOutcome outcome) {
  std::wstring data = GetDataDirectory(levels);
  if (data.empty()) {
    return;
  }
  std::wstring folder = vvr::platform::JoinPath(data, vvr::kKeptFolder);
  if (!vvr::platform::IsDirectory(folder)) {
    vvr::platform::CreateDirectories(folder);
  }
  outcome.processId = vvr::platform::CurrentProcessId();
  WriteWholeFile(vvr::platform::JoinPath(folder, vvr::kNetLibraryOutcomeFile),
                 vvr::FormatNetLibraryOutcome(outcome));
}

}  // namespace

NetLibraryLoader* NetLibraryLoader::Instance() {
  return CSingletonT<NetLibraryLoader>::Instance();
}

BOOL NetLibraryLoader::Load(int levels) {
  std::wstring folder = GetHostFolder(levels);
  if (folder.empty()) {
    return FALSE;
  }
  std::string refusals;  // each candidate refused, with its reason, for the record
  std::string names;
  for (const wchar_t* name : {L"RavArovud", L"RirIviz"}) {
    std::wstring path = vvr::platform::JoinPath(
        folder, std::wstring(name) + std::wstring(vvr::platform::SharedLibrarySuffix()));
    names +=
        (names.empty() ? "" : " or ") + vvr::platform::WideToUtf8(vvr::platform::FileNameOf(path));
    if (!vvr::platform::PathExists(path)) {
      continue;
    }
    // The bytes checked are the bytes loaded: the file is read once, and a file put in its
    // place after the check is never what runs.
    std::unique_ptr<vvr::platform::VerifiedLibraryImage> image;
    std::string reason;
    if (vvr::CheckLibrarySigner(path, &image, &reason) &&
        LoadImage(path, std::move(image), &reason)) {
      RecordOutcome(
          levels, {vvr::NetLibraryOutcome::Kind::kLoaded, vvr::platform::WideToUtf8(path), "", 0});
      return TRUE;
    }
    LogRefusal(path, reason);
    refusals += (refusals.empty() ? "" : "; ") + vvr::platform::WideToUtf8(path) + ": " + reason;
  }
  if (refusals.empty()) {
    RecordOutcome(levels, {vvr::NetLibraryOutcome::Kind::kMissing, "",
                           "no " + names + " in " + vvr::platform::WideToUtf8(folder), 0});
  } else {
    RecordOutcome(levels, {vvr::NetLibraryOutcome::Kind::kRefused, "", refusals, 0});
  }
  return FALSE;
}

BOOL NetLibraryLoader::LoadImage(const std::wstring& path,
                                 std::unique_ptr<vvr::platform::VerifiedLibraryImage> image,
                                 std::string* reason) {
  // Held through init as well, so two threads cannot both initialise a library.
  _BaseModule::CAutoLocker guard(&lock_);
  if (library_) {
    // Another call got there first: its library and path stay, and this image is dropped.
    return TRUE;
  }
  std::unique_ptr<vvr::platform::DynamicLibrary> library;
  vvr::platform::Status loaded =
      vvr::platform::DynamicLibrary::LoadVerified(std::move(image), &library);
  if (!loaded.ok()) {
    *reason = "it cannot be loaded: " + loaded.message();
    return FALSE;
  }
  auto init = reinterpret_cast<vvr::HttpInitFunction>(library->Symbol(vvr::kHttpInitName));
  auto uninit = reinterpret_cast<vvr::HttpUninitFunction>(library->Symbol(vvr::kHttpUninitName));
  // Up to the assignments below only locals are set, so a failed attempt leaves the members as
  // they were and a later Load can try again.
  if (init == nullptr || uninit == nullptr) {
    *reason =
        std::string("it does not export ") + vvr::kHttpInitName + " and " + vvr::kHttpUninitName;
    return FALSE;
  }
  ITaskFactory* factory = init();
  if (factory == nullptr) {
    *reason = std::string(vvr::kHttpInitName) + " gave no task factory";
    return FALSE;
  }
  library_ = std::move(library);
  httpInit_ = init;
  httpUninit_ = uninit;
  factory_ = factory;
  loadedPath_ = path;
  return TRUE;
}

void NetLibraryLoader::ResetForTesting() {
  _BaseModule::CAutoLocker guard(&lock_);
  library_.reset();
  httpInit_ = nullptr;
  httpUninit_ = nullptr;
  factory_ = nullptr;
  loadedPath_.clear();
}

std::shared_ptr<IHttpTask> NetLibraryLoader::CreateTask() {
  ITaskFactory* factory;
  {
    // The lock covers only the pointer read; the factory is called outside it, so a slow call does
    // not hold up other threads.
    _BaseModule::CAutoLocker guard(&lock_);
    factory = factory_;
  }
  IHttpTask* task = factory != nullptr ? factory->CreateTask() : nullptr;
  if (task == nullptr) {
    return nullptr;
  }
  task->SetOption("ungzip", 0);
  task->SetOption("gzip", 0);
  // The task came from the library's factory, so it is given back through Release and not deleted.
  // Release is library code, so tasks must be gone before ResetForTesting drops library_.
  return std::shared_ptr<IHttpTask>(task, [](IHttpTask* held) { held->Release(); });
}

std::wstring NetLibraryLoader::loaded_path() const {
  _BaseModule::CAutoLocker guard(&lock_);
  // Returned by value, so the caller's text does not change once the lock is released.
  return loadedPath_;
}

void* NetLibraryLoader::Symbol(const char* name) const {
  _BaseModule::CAutoLocker guard(&lock_);
  return library_ ? library_->Symbol(name) : nullptr;
}
