// Code-signature verification of a file the service is about to load: is it signed by a code
// signer whose certificate chains to a root this machine trusts, and who is that signer?

#ifndef VVR_PLATFORM_SIGNATURE_H_
#define VVR_PLATFORM_SIGNATURE_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace vvr::platform {

// A library file whose signature was verified, kept so that nothing can change it before it is
// loaded: on Linux its bytes, read once into memory that this process alone holds and that
// nothing can change any more, the signature verified over exactly those bytes; on Windows the
// file itself, held open from before the check with a sharing mode that refuses writers,
// renames and deletion. Loading the image (DynamicLibrary::LoadVerified) loads what was checked,
// so a file renamed into place or rewritten after the check is never what runs. Owns its memory
// or handle; any thread may hold it.
class VerifiedLibraryImage {
 public:
  VerifiedLibraryImage() = default;
  virtual ~VerifiedLibraryImage() = default;
  VerifiedLibraryImage(const VerifiedLibraryImage&) = delete;
  VerifiedLibraryImage& operator=(const VerifiedLibraryImage&) = delete;

  // The signer's simple display name, as VerifyDetachedSignature gives it.
  virtual const std::wstring& signer_name() const = 0;
};

// The signature file that belongs to `file`: "<file>.p7s" on Linux; on Windows the file itself,
// whose Authenticode signature is inside it.
std::wstring SignatureFileOf(std::wstring_view file);

// Verifies the signature of `file` (SignatureFileOf) over the file's bytes.
//
// On Linux, trust comes only from the PEM certificates in `pinnedCaPem`, the system's trust
// store and the files "<MachineDir()>/trust/*.pem": never from anything beside the file, which
// the check exists to guard, and never from the signature itself, whose certificates serve only
// as intermediates. A trust file counts only when no user but root and this process's own can
// have written it: it, its folder and every folder above (and, for a link, the folders of the
// file it leads to) belong to one of them and carry no write bit for group or others, a folder
// above the file's own excepted when its sticky bit is set. Each trust file refused is told to
// the notice handler (platform/notices.h), named with the reason. The trusted certificates are
// gathered once per process for each set of pinned certificates and machine folder: a trust file
// added later counts from the next start.
//
// On Windows, the signature is the Authenticode signature inside the file, verified with
// WinVerifyTrust, and trust comes from the roots the machine trusts: `pinnedCaPem` and trust
// files play no part. A file open for writing elsewhere is refused (kBusy).
//
// On both, the first signer's certificate must be valid for code signing. A signer or chain
// certificate that has expired is accepted; one that is not yet valid, an untrusted root, a
// signature that does not match the bytes or a malformed signature is refused. No network
// access and no revocation lookup takes place.
//
// On success stores in *signerName the signer's simple display name: the first of the common
// name, organisational unit, organisation and e-mail address of its subject, whole and
// unshortened. On failure *signerName is empty and the status says what was refused:
// kNotFound (file or signature missing), kTooLarge, kInvalidInput (malformed or not matching),
// kAccessDenied (well-formed, but not trusted for code signing) or kIoError (could not be read).
// Reentrant.
Status VerifyDetachedSignature(std::wstring_view file, std::span<const char* const> pinnedCaPem,
                               std::wstring* signerName);

// Verifies the signature of `file` as VerifyDetachedSignature does, keeping what was checked: on
// Linux the file is read once and verified over the bytes read, on Windows it is held open from
// before the check. On success *image holds those bytes or that file, and the signer; on failure
// it is empty and the status is VerifyDetachedSignature's (kIoError also when no private copy
// can be made).
Status VerifyLibraryImage(std::wstring_view file, std::span<const char* const> pinnedCaPem,
                          std::unique_ptr<VerifiedLibraryImage>* image);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_SIGNATURE_H_
