// Finds, checks and loads the network library, and makes its tasks. The library is looked for
// beside the service's folder: "RavArovud" first, then "RirIviz", each only after its
// signature names an accepted signer, and loaded from the very bytes that were checked. Each
// candidate refused writes one log line with the reason, and every load leaves its outcome in
// the record of net_library_outcome.h beside the cache.

#ifndef VVR_NET_NET_LIBRARY_LOADER_H_
#define VVR_NET_NET_LIBRARY_LOADER_H_

#include <memory>
#include <string>

#include "base/locks.h"
#include "base/result_types.h"
#include "netlib/http_task.h"
#include "platform/module.h"
#include "platform/signature.h"

class NetLibraryLoader {
 public:
  NetLibraryLoader() = default;
  NetLibraryLoader(const NetLibraryLoader&) = delete;
  NetLibraryLoader& operator=(const NetLibraryLoader&) = delete;

  // The process's loader, created on first use and never destroyed; null only when it cannot
  // be allocated.
  static NetLibraryLoader* Instance();

  // Loads the first trusted candidate in the folder `levels` above the library's own folder.
  // TRUE when a library is held (also when one already was). Called once, on the
  // user-interface thread, when the main window is created. Replaces the outcome record of the
  // edition's cache folder: loaded (and which file), refused (each candidate with its reason)
  // or missing (no candidate file at all).
  BOOL Load(int levels);

  // A new task with the options "ungzip" and "gzip" off, held so that dropping the last
  // reference releases it. Null without a library or when the library has no task to give.
  // Any thread may call it.
  std::shared_ptr<IHttpTask> CreateTask();

  // The file that was loaded, empty when none.
  std::wstring loaded_path() const;
  // An export of the library held, null without one. Where the library is loaded from a
  // private copy of the checked file (Linux), loading the file again by its name gives another
  // instance.
  void* Symbol(const char* name) const;

  // For tests that install another library in each case, one after another in one process:
  // lets go of the library, so that the next Load loads afresh. Every task must have been
  // released; the library's code stays mapped, as our libraries are never unloaded.
  void ResetForTesting();

 private:
  // Loads the checked bytes of the file at `path`; FALSE with *reason when they cannot serve.
  BOOL LoadImage(const std::wstring& path,
                 std::unique_ptr<vvr::platform::VerifiedLibraryImage> image, std::string* reason);

  // Guards the fields below: written once by the load, read by every CreateTask.
  mutable _BaseModule::CCriticalSection lock_;
  std::unique_ptr<vvr::platform::DynamicLibrary> library_;
  vvr::HttpInitFunction httpInit_ = nullptr;
  vvr::HttpUninitFunction httpUninit_ = nullptr;
  ITaskFactory* factory_ = nullptr;
  std::wstring loadedPath_;
};

#endif  // VVR_NET_NET_LIBRARY_LOADER_H_
