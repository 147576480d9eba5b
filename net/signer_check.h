// The check a network library file must pass before it is loaded: a valid code signature whose
// signer is one of the names this deployment accepts.

#ifndef VVR_NET_SIGNER_CHECK_H_
#define VVR_NET_SIGNER_CHECK_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/signature.h"

// True when the file at `path` (full path) exists, carries a code signature the machine trusts
// (an expired signer included) and its signer's display name is one of the deployment's
// accepted signer names. Never says why a file was refused. Reentrant; keeps no state.
bool VerifyLibrarySigner(const std::wstring& path);

namespace vvr {

// VerifyLibrarySigner's check, keeping what it checked: true with *image holding what passed
// (the very bytes, or the file held unchangeable: platform/signature.h), to be loaded with
// DynamicLibrary::LoadVerified; false with *image empty and *reason saying why the file was
// refused, for the caller's log. Reentrant.
bool CheckLibrarySigner(const std::wstring& path,
                        std::unique_ptr<platform::VerifiedLibraryImage>* image,
                        std::string* reason);

// The name rule on its own: `name` has 1 to 510 UTF-16 code units and equals one of `accepted`
// exactly, letter case included.
bool IsAcceptedSignerName(std::wstring_view name, std::span<const wchar_t* const> accepted);

}  // namespace vvr

#endif  // VVR_NET_SIGNER_CHECK_H_
