// Private to the Win32 implementation files: a verified library image as the checked file,
// held open from the signature check to its load so that nobody can change it in between.

#ifndef VVR_PLATFORM_WIN32_LIBRARY_IMAGE_WIN32_H_
#define VVR_PLATFORM_WIN32_LIBRARY_IMAGE_WIN32_H_

#include <string>
#include <utility>

#include "platform/signature.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

class Win32LibraryImage final : public VerifiedLibraryImage {
 public:
  // `held`: the file at `path`, opened for reading with read sharing only, so that while it
  // stays open no one can open it for writing, rename it or delete it.
  Win32LibraryImage(win32::ScopedHandle held, std::wstring path, std::wstring signerName)
      : held_(std::move(held)), path_(std::move(path)), signerName_(std::move(signerName)) {}

  const std::wstring& signer_name() const override { return signerName_; }
  HANDLE held() const { return held_.get(); }
  const std::wstring& path() const { return path_; }

 private:
  win32::ScopedHandle held_;
  std::wstring path_;
  std::wstring signerName_;
};

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_WIN32_LIBRARY_IMAGE_WIN32_H_
