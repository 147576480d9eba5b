// Which files this code runs from, and loading shared libraries at run time.

#ifndef VVR_PLATFORM_MODULE_H_
#define VVR_PLATFORM_MODULE_H_

#include <memory>
#include <string>
#include <string_view>

#include "platform/signature.h"
#include "platform/status.h"

namespace vvr::platform {

// The full path of the shared object (or executable) that this copy of the platform layer is
// linked into: for the service, the library's own file, by the name it was loaded by, made
// absolute but with its links left as they are (an installation reached through a link is
// where the link is). Empty when it cannot be found.
std::wstring ThisModulePath();
// The full path of the executable of the current process, by the name it was started by, made
// absolute with its links left as they are; the file's own path when that name no longer
// leads to it.
std::wstring HostExecutablePath();

// Keeps the shared object this code is linked into loaded for the rest of the process, whatever
// its host does later: a detached thread of ours may still be running its code when the host
// lets go of it. Our Linux objects are linked never to be unloaded, so there it has nothing to
// do; a Windows library pins itself in the loader. Any thread may call it, as often as it likes.
void KeepThisModuleLoaded();

// For tests that lay out an installation in a sandbox: make the two functions above answer
// `path` instead (an empty path restores the real answer). Each returns the previous override.
std::wstring SetThisModulePathForTesting(std::wstring path);
std::wstring SetHostExecutablePathForTesting(std::wstring path);

// The file-name suffix of shared libraries on this platform (".so").
std::wstring_view SharedLibrarySuffix();

class DynamicLibrary {
 public:
  // Loads the library. On failure *out is left empty and the status carries the loader's text.
  static Status Load(std::wstring_view path, std::unique_ptr<DynamicLibrary>* out);
  // Loads the bytes of a verified image, whatever has become of the file they were read from.
  // The image's memory stays held for the rest of the process, also when *out is destroyed.
  // On failure *out is left empty and the status carries the loader's text.
  static Status LoadVerified(std::unique_ptr<VerifiedLibraryImage> image,
                             std::unique_ptr<DynamicLibrary>* out);

  virtual ~DynamicLibrary() = default;
  // The address of an exported symbol, or nullptr.
  virtual void* Symbol(const char* name) const = 0;
};

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_MODULE_H_
