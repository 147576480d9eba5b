// Private to the POSIX implementation files: a verified library image as a sealed memory file,
// made by the signature check and loaded by the module loader.

#ifndef VVR_PLATFORM_POSIX_LIBRARY_IMAGE_POSIX_H_
#define VVR_PLATFORM_POSIX_LIBRARY_IMAGE_POSIX_H_

#include <string>
#include <utility>

#include "platform/posix/scoped_fd.h"
#include "platform/signature.h"

namespace vvr::platform {

class PosixLibraryImage final : public VerifiedLibraryImage {
 public:
  // `sealed`: a memory file holding the checked bytes, sealed against every change.
  PosixLibraryImage(ScopedFd sealed, std::wstring signerName)
      : sealed_(std::move(sealed)), signerName_(std::move(signerName)) {}

  const std::wstring& signer_name() const override { return signerName_; }
  int fd() const { return sealed_.get(); }
  // Gives up the descriptor without closing it.
  int Release() { return sealed_.Release(); }

 private:
  ScopedFd sealed_;
  std::wstring signerName_;
};

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_POSIX_LIBRARY_IMAGE_POSIX_H_
