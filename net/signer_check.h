// The check a network library file must pass before it is loaded: a valid code signature whose
// signer is one of the names this deployment accepts.

#ifndef VVR_NET_SIGNER_CHECK_H_
#define VVR_NET_SIGNER_CHECK_H_

#include <span>
#include <string>
#include <string_view>

// True when the file at `path` (full path) exists, carries a code signature the machine trusts
// (an expired signer included) and its signer's display name is one of the deployment's
// accepted signer names. Never says why a file was refused. Reentrant; keeps no state.
bool VerifyLibrarySigner(const std::wstring& path);

namespace vvr {

// The name rule on its own: `name` has 1 to 510 UTF-16 code units and equals one of `accepted`
// exactly, letter case included.
bool IsAcceptedSignerName(std::wstring_view name, std::span<const wchar_t* const> accepted);

}  // namespace vvr

#endif  // VVR_NET_SIGNER_CHECK_H_
