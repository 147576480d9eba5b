// Code signatures on Windows are Authenticode signatures inside the file itself, checked with
// WinVerifyTrust under the generic Authenticode policy, against the roots this machine trusts.
//
// WinVerifyTrust's own answer is not taken alone: its chain is checked again here against the
// Authenticode chain policy, and the signer's certificate for the code-signing usage. That is
// what Windows's policy checks, made explicit, so that the answer is the same where a
// verifier lets a chain to an unknown root or a certificate made for another purpose through
// (Wine's does both).

#include "platform/win32/windows_headers.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/signature.h"
#include "platform/text.h"
#include "platform/win32/library_image_win32.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

namespace {

// A signed library is a few megabytes; the cap only keeps a hostile file from costing minutes
// of hashing.
constexpr uint64_t kMaxSignedFileBytes = 256ull << 20;

// The record's size as the check passes it: the fields up to dwUIContext, which every version
// of WinVerifyTrust reads.
constexpr DWORD kTrustDataSize = 48;
static_assert(offsetof(WINTRUST_DATA, dwUIContext) + sizeof(DWORD) == kTrustDataSize);

// No network retrieval during the check, and the root's revocation is not asked for.
constexpr DWORD kProviderFlags =
    WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

// Chain errors that do not refuse a signature: a certificate whose validity period has ended
// (a library signed years ago stays loadable; one whose period has not begun is refused on its
// own below) and revocation, which is not checked.
constexpr DWORD kToleratedChainErrors =
    CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED |
    CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
  return text;
}

// The verification state WinVerifyTrust keeps for reading the signer, released with a record
// that carries nothing but the state and the close.
class TrustState {
 public:
  TrustState() = default;
  ~TrustState() {
    if (state_ == nullptr) {
      return;
    }
    WINTRUST_DATA close = {};
    close.cbStruct = kTrustDataSize;
    close.dwStateAction = WTD_STATEACTION_CLOSE;
    close.hWVTStateData = state_;
    GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WinVerifyTrust(nullptr, &policy, &close);
  }
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;

  HANDLE* slot() { return &state_; }
  HANDLE get() const { return state_; }

 private:
  HANDLE state_ = nullptr;
};

// What WinVerifyTrust's refusal means for the caller.
Status RefusalOf(LONG result, const std::string& name) {
  const uint32_t code = static_cast<uint32_t>(result);
  switch (code) {
    case static_cast<uint32_t>(TRUST_E_NOSIGNATURE):
    case static_cast<uint32_t>(TRUST_E_SUBJECT_FORM_UNKNOWN):
    case static_cast<uint32_t>(TRUST_E_PROVIDER_UNKNOWN):
      return Status::Error(ErrorKind::kNotFound, name + " carries no signature", result);
    case static_cast<uint32_t>(TRUST_E_BAD_DIGEST):
      return Status::Error(ErrorKind::kInvalidInput, "the signature does not match " + name,
                           result);
    case static_cast<uint32_t>(CERT_E_UNTRUSTEDROOT):
    case static_cast<uint32_t>(CERT_E_CHAINING):
    case static_cast<uint32_t>(CERT_E_UNTRUSTEDTESTROOT):
    case static_cast<uint32_t>(CERT_E_WRONG_USAGE):
    case static_cast<uint32_t>(TRUST_E_EXPLICIT_DISTRUST):
      return Status::Error(ErrorKind::kAccessDenied,
                           "the signer of " + name + " is not trusted (" + Hex(code) + ")", result);
    default:
      return Status::Error(ErrorKind::kInvalidInput,
                           "the signature of " + name + " is refused (" + Hex(code) + ")", result);
  }
}

// The extended key usages the certificate's own extension names; false when it has none.
bool ExtendedUsages(PCCERT_CONTEXT certificate, std::vector<std::string>* usages) {
  usages->clear();
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) ||
      size == 0) {
    return false;
  }
  std::vector<BYTE> buffer(size);
  auto* list = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, list, &size)) {
    return false;
  }
  for (DWORD i = 0; i < list->cUsageIdentifier; ++i) {
    usages->emplace_back(list->rgpszUsageIdentifier[i]);
  }
  return !usages->empty();
}

bool NamesCodeSigning(const std::vector<std::string>& usages) {
  for (const std::string& usage : usages) {
    if (usage == szOID_PKIX_KP_CODE_SIGNING) {
      return true;
    }
  }
  return false;
}

// The signer must name code signing among its extended key usages, and its key usage, when it
// has one, must allow digital signatures. A certificate further up the chain that restricts its
// extended key usage must allow code signing too, or it could not have delegated it.
Status CheckCodeSigningUsage(const CERT_SIMPLE_CHAIN& chain) {
  PCCERT_CONTEXT signer = chain.rgpElement[0]->pCertContext;
  std::vector<std::string> usages;
  if (!ExtendedUsages(signer, &usages) || !NamesCodeSigning(usages)) {
    return Status::Error(ErrorKind::kAccessDenied, "the signer is not a code-signing certificate");
  }
  BYTE keyUsage[2] = {};
  if (CertGetIntendedKeyUsage(X509_ASN_ENCODING, signer->pCertInfo, keyUsage, sizeof(keyUsage)) &&
      (keyUsage[0] & CERT_DIGITAL_SIGNATURE_KEY_USAGE) == 0) {
    return Status::Error(ErrorKind::kAccessDenied, "the signer's key may not sign");
  }
  for (DWORD i = 1; i < chain.cElement; ++i) {
    if (ExtendedUsages(chain.rgpElement[i]->pCertContext, &usages) && !NamesCodeSigning(usages)) {
      return Status::Error(ErrorKind::kAccessDenied,
                           "a certificate of the signer's chain excludes code signing");
    }
  }
  return Status::Ok();
}

// The chain WinVerifyTrust built for the first signer, held to the Authenticode chain policy
// and to this check's own rules on time and usage.
Status CheckSignerChain(const CERT_CHAIN_CONTEXT& context, const std::string& name) {
  const CERT_SIMPLE_CHAIN& chain = *context.rgpChain[0];
  CERT_CHAIN_POLICY_PARA para = {};
  para.cbSize = sizeof(para);
  CERT_CHAIN_POLICY_STATUS policy = {};
  policy.cbSize = sizeof(policy);
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, &context, &para, &policy)) {
    return Status::Error(ErrorKind::kIoError, "cannot check the signer's chain of " + name,
                         static_cast<int>(GetLastError()));
  }
  if (policy.dwError != 0 && policy.dwError != static_cast<DWORD>(CERT_E_EXPIRED)) {
    return RefusalOf(static_cast<LONG>(policy.dwError), name);
  }
  // A chain that stops short of any root passes some policy checks; its own status says so.
  const DWORD errors = (context.TrustStatus.dwErrorStatus | chain.TrustStatus.dwErrorStatus) &
                       ~kToleratedChainErrors;
  if (errors != 0) {
    const bool partial = (errors & CERT_TRUST_IS_PARTIAL_CHAIN) != 0;
    return Status::Error(
        ErrorKind::kAccessDenied,
        "the signer of " + name + " is not trusted: " +
            (partial ? "its chain reaches no root" : "its chain has errors " + Hex(errors)));
  }
  for (DWORD i = 0; i < chain.cElement; ++i) {
    if (CertVerifyTimeValidity(nullptr, chain.rgpElement[i]->pCertContext->pCertInfo) < 0) {
      return Status::Error(ErrorKind::kAccessDenied, "the signer of " + name +
                                                         " is not trusted: a certificate of its "
                                                         "chain is not yet valid");
    }
  }
  return CheckCodeSigningUsage(chain);
}

// The subject's simple display name, whole.
std::wstring SimpleDisplayName(PCCERT_CONTEXT certificate) {
  DWORD size =
      CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (size <= 1) {
    return {};
  }
  std::wstring name(size, L'\0');
  size =
      CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), size);
  name.resize(size > 0 ? size - 1 : 0);
  return name;
}

// Verifies the embedded signature of `file` and gives the first signer's name.
Status VerifyEmbedded(std::wstring_view file, std::wstring* signerName) {
  signerName->clear();
  const std::string name = WideToUtf8(file);
  std::wstring path = win32::Terminated(file);
  WINTRUST_FILE_INFO fileInfo = {};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = path.c_str();
  WINTRUST_DATA data = {};
  data.cbStruct = kTrustDataSize;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = kProviderFlags;
  GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  TrustState state;
  const LONG result = WinVerifyTrust(nullptr, &policy, &data);
  *state.slot() = data.hWVTStateData;
  if (result != 0 && result != CERT_E_EXPIRED) {
    return RefusalOf(result, name);
  }

  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state.get());
  CRYPT_PROVIDER_SGNR* signer = provider != nullptr && provider->csSigners > 0
                                    ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0)
                                    : nullptr;
  const CERT_CHAIN_CONTEXT* chain = signer != nullptr ? signer->pChainContext : nullptr;
  if (chain == nullptr || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    return Status::Error(ErrorKind::kInvalidInput, "the signature of " + name + " has no signer");
  }
  Status status = CheckSignerChain(*chain, name);
  if (!status.ok()) {
    return status;
  }
  *signerName = SimpleDisplayName(chain->rgpChain[0]->rgpElement[0]->pCertContext);
  return Status::Ok();
}

// The file opened for reading with read sharing only: while the handle is open, nobody can
// open it for writing, rename it or delete it, and one already open for writing elsewhere is
// refused.
Status OpenHeld(std::wstring_view file, win32::ScopedHandle* out) {
  std::wstring path = win32::Terminated(file);
  win32::ScopedHandle held(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held.valid()) {
    return win32::LastError("cannot open", file);
  }
  if (GetFileType(held.get()) != FILE_TYPE_DISK) {
    return Status::Error(ErrorKind::kInvalidInput, WideToUtf8(file) + " is not a regular file");
  }
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(held.get(), &size)) {
    return win32::LastError("cannot inspect", file);
  }
  if (static_cast<uint64_t>(size.QuadPart) > kMaxSignedFileBytes) {
    return Status::Error(ErrorKind::kTooLarge, WideToUtf8(file) + " is too large to verify");
  }
  *out = std::move(held);
  return Status::Ok();
}

}  // namespace

std::wstring SignatureFileOf(std::wstring_view file) {
  return std::wstring(file);
}

Status VerifyDetachedSignature(std::wstring_view file, std::span<const char* const>,
                               std::wstring* signerName) {
  signerName->clear();
  win32::ScopedHandle held;
  Status status = OpenHeld(file, &held);
  if (!status.ok()) {
    return status;
  }
  return VerifyEmbedded(file, signerName);
}

Status VerifyLibraryImage(std::wstring_view file, std::span<const char* const>,
                          std::unique_ptr<VerifiedLibraryImage>* image) {
  image->reset();
  win32::ScopedHandle held;
  Status status = OpenHeld(file, &held);
  std::wstring signer;
  if (status.ok()) {
    status = VerifyEmbedded(file, &signer);
  }
  if (status.ok()) {
    *image =
        std::make_unique<Win32LibraryImage>(std::move(held), std::wstring(file), std::move(signer));
  }
  return status;
}

}  // namespace vvr::platform
