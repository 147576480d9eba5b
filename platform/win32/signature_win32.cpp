// Code signatures on Windows are Authenticode signatures inside the file itself, checked with
// WinVerifyTrust. Until that check is built here, every file counts as unverified: the service
// then runs as with no trusted network library, and nothing is loaded unchecked.

#include "platform/signature.h"
#include "platform/text.h"

namespace vvr::platform {

std::wstring SignatureFileOf(std::wstring_view file) {
  return std::wstring(file);
}

Status VerifyDetachedSignature(std::wstring_view file, std::span<const char* const>,
                               std::wstring* signerName) {
  signerName->clear();
  return Status::Error(ErrorKind::kUnsupported,
                       "signature check not available: " + WideToUtf8(file));
}

Status VerifyLibraryImage(std::wstring_view file, std::span<const char* const>,
                          std::unique_ptr<VerifiedLibraryImage>* image) {
  image->reset();
  return Status::Error(ErrorKind::kUnsupported,
                       "signature check not available: " + WideToUtf8(file));
}

}  // namespace vvr::platform
