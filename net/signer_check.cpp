#include "net/signer_check.h"

#include <cstddef>
#include <cstdint>

#include "edition/deployment.h"
#include "platform/paths.h"
#include "platform/signature.h"
#include "platform/text.h"

namespace vvr {

namespace {

// The Windows build reads the name into a buffer of 512 UTF-16 units with its terminator, where
// a name of 511 units or more may have been cut off; it is refused on every platform alike.
constexpr size_t kMaxSignerNameUnits = 510;

// Length as the name would have in UTF-16, the unit the limit was set in: a character outside
// the basic plane takes two.
size_t Utf16Length(std::wstring_view text) {
  size_t units = text.size();
  // Where wide strings are UTF-16 already, each unit counts once.
  if constexpr (sizeof(wchar_t) > 2) {
    for (wchar_t c : text) {
      units += static_cast<uint32_t>(c) >> 16 != 0 ? 1 : 0;
    }
  }
  return units;
}

}  // namespace

bool IsAcceptedSignerName(std::wstring_view name, std::span<const wchar_t* const> accepted) {
  size_t units = Utf16Length(name);
  if (units < 1 || units > kMaxSignerNameUnits) {
    return false;
  }
  for (const wchar_t* candidate : accepted) {
    if (candidate != nullptr && name == std::wstring_view(candidate)) {
      return true;
    }
  }
  return false;
}

bool CheckLibrarySigner(const std::wstring& path,
                        std::unique_ptr<platform::VerifiedLibraryImage>* image,
                        std::string* reason) {
  image->reset();
  if (path.empty() || !platform::PathExists(path)) {
    *reason = "the file does not exist";
    return false;
  }
  // Every platform verifies: there is no system version on which an unsigned file is let
  // through.
  const Deployment& deployment = CurrentDeployment();
  std::unique_ptr<platform::VerifiedLibraryImage> checked;
  platform::Status status =
      platform::VerifyLibraryImage(path, deployment.pinnedPublisherCas, &checked);
  if (!status.ok()) {
    *reason = status.message();
    return false;
  }
  if (!IsAcceptedSignerName(checked->signer_name(), deployment.acceptedSigners)) {
    *reason = "its signer \"" + platform::WideToUtf8(checked->signer_name()) +
              "\" is not an accepted signer";
    return false;
  }
  *image = std::move(checked);
  return true;
}

}  // namespace vvr

bool VerifyLibrarySigner(const std::wstring& path) {
  std::unique_ptr<vvr::platform::VerifiedLibraryImage> image;
  std::string reason;
  return vvr::CheckLibrarySigner(path, &image, &reason);
}
