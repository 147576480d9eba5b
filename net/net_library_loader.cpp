#include "net/net_library_loader.h"

#include "base/singleton.h"
#include "edition/edition.h"
#include "net/signer_check.h"
#include "platform/paths.h"

NetLibraryLoader* NetLibraryLoader::Instance() {
  return CSingletonT<NetLibraryLoader>::Instance();
}

BOOL NetLibraryLoader::Load(int levels) {
  std::wstring folder = GetHostFolder(levels);
  if (folder.empty()) {
    return FALSE;
  }
  for (const wchar_t* name : {L"RavArovud", L"RirIviz"}) {
    std::wstring path = vvr::platform::JoinPath(
        folder, std::wstring(name) + std::wstring(vvr::platform::SharedLibrarySuffix()));
    if (vvr::platform::PathExists(path) && VerifyLibrarySigner(path) && LoadFile(path)) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOL NetLibraryLoader::LoadFile(const std::wstring& path) {
  _BaseModule::CAutoLocker guard(&lock_);
  if (library_) {
    return TRUE;
  }
  std::unique_ptr<vvr::platform::DynamicLibrary> library;
  if (!vvr::platform::DynamicLibrary::Load(path, &library).ok()) {
    return FALSE;
  }
  auto init = reinterpret_cast<vvr::HttpInitFunction>(library->Symbol(vvr::kHttpInitName));
  auto uninit = reinterpret_cast<vvr::HttpUninitFunction>(library->Symbol(vvr::kHttpUninitName));
  if (init == nullptr || uninit == nullptr) {
    return FALSE;
  }
  ITaskFactory* factory = init();
  if (factory == nullptr) {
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
    _BaseModule::CAutoLocker guard(&lock_);
    factory = factory_;
  }
  IHttpTask* task = factory != nullptr ? factory->CreateTask() : nullptr;
  if (task == nullptr) {
    return nullptr;
  }
  task->SetOption("ungzip", 0);
  task->SetOption("gzip", 0);
  return std::shared_ptr<IHttpTask>(task, [](IHttpTask* held) { held->Release(); });
}

std::wstring NetLibraryLoader::loaded_path() const {
  _BaseModule::CAutoLocker guard(&lock_);
  return loadedPath_;
}
