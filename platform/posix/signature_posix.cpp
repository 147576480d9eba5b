#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/no_destructor.h"
#include "platform/notices.h"
#include "platform/paths.h"
#include "platform/posix/library_image_posix.h"
#include "platform/posix/posix_status.h"
#include "platform/posix/scoped_fd.h"
#include "platform/signature.h"
#include "platform/text.h"

namespace vvr::platform {

namespace {

// A signed library is a few megabytes; the cap only keeps a hostile file from costing minutes
// of hashing. The signature holds a handful of certificates; a certificate file holds a bundle.
constexpr uint64_t kMaxSignedFileBytes = 256ull << 20;
constexpr size_t kMaxSignatureBytes = 1u << 20;
constexpr size_t kMaxTrustFileBytes = 4u << 20;

template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using Bio = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, OpenSslFree<CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, OpenSslFree<X509_STORE_CTX_free>>;
using Certificate = std::unique_ptr<X509, OpenSslFree<X509_free>>;

void FreeCertificates(STACK_OF(X509) * certificates) {
  sk_X509_pop_free(certificates, X509_free);
}
using Certificates = std::unique_ptr<STACK_OF(X509), OpenSslFree<FreeCertificates>>;

void FreeBytes(unsigned char* bytes) {
  OPENSSL_free(bytes);
}
using Bytes = std::unique_ptr<unsigned char, OpenSslFree<FreeBytes>>;

// The library keeps a per-thread queue of errors; a refused signature must not leave its
// reasons behind for the next user of the library on this thread.
class ClearErrorsOnExit {
 public:
  ClearErrorsOnExit() = default;
  ~ClearErrorsOnExit() { ERR_clear_error(); }
  ClearErrorsOnExit(const ClearErrorsOnExit&) = delete;
  ClearErrorsOnExit& operator=(const ClearErrorsOnExit&) = delete;
};

std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) {
    return "no reason given";
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Adds every certificate of a PEM text to the store and returns how many it found. Text around
// and between the certificates is ignored, as PEM bundles carry comments.
int AddPemCertificates(X509_STORE* store, std::string_view pem) {
  if (pem.empty() || pem.size() > kMaxTrustFileBytes) {
    return 0;
  }
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return 0;
  }
  int found = 0;
  for (;; ++found) {
    Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
      break;
    }
    X509_STORE_add_cert(store, certificate.get());  // the store takes its own reference
  }
  return found;
}

// Who could have written something the trust rests on: anyone but root and this service's
// user, when it belongs to another user or carries a write bit for group or others. Empty when
// no one else could. A folder above the one holding the file may be open to others when its
// sticky bit keeps them from renaming what is not theirs, as /tmp's does.
std::string OthersCouldWrite(const struct stat& info, bool stickyWillDo) {
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    return "belongs to uid " + std::to_string(info.st_uid);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      !(stickyWillDo && (info.st_mode & S_ISVTX) != 0)) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("may be written by others (mode ") + mode + ")";
  }
  return std::string();
}

// Whether the folder `dir` (without links) and every folder above it are safe from other users;
// why not, else.
std::string FolderChainProblem(const std::filesystem::path& dir) {
  bool immediate = true;
  for (std::filesystem::path level = dir;; level = level.parent_path()) {
    struct stat info;
    if (lstat(level.c_str(), &info) != 0) {
      return "the folder " + level.string() + " cannot be inspected: " + strerror(errno);
    }
    std::string problem = OthersCouldWrite(info, !immediate);
    if (!problem.empty()) {
      return "the folder " + level.string() + " " + problem;
    }
    immediate = false;
    if (level == level.root_path() || !level.has_relative_path()) {
      return std::string();
    }
  }
}

// Reads a trust file when nobody but root and this service's user can have put its content
// there: the file and every folder it lies in (`trustFolder`, without links, whose own
// problem is given, and the folder a link leads to) are theirs and closed to other writers. Opened
// without waiting, as every file is; read from the descriptor that was checked. On refusal, *why
// says why.
bool ReadTrustFile(const std::filesystem::path& file, const std::filesystem::path& trustFolder,
                   const std::string& trustFolderProblem, std::string* pem, std::string* why) {
  if (!trustFolderProblem.empty()) {
    *why = trustFolderProblem;
    return false;
  }
  std::error_code error;
  std::filesystem::path target = std::filesystem::canonical(file, error);
  if (error) {
    *why = "it cannot be resolved: " + error.message();
    return false;
  }
  if (target.parent_path() != trustFolder) {
    *why = FolderChainProblem(target.parent_path());
    if (!why->empty()) {
      return false;
    }
  }
  ScopedFd fd(open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  struct stat info;
  if (!fd.valid() || fstat(fd.get(), &info) != 0) {
    *why = std::string("it cannot be opened: ") + strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = NotARegularFile("it", info.st_mode).message();
    return false;
  }
  *why = OthersCouldWrite(info, false);
  if (!why->empty()) {
    *why = "it " + *why;
    return false;
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxTrustFileBytes) {
    *why = "it is larger than " + std::to_string(kMaxTrustFileBytes) + " bytes";
    return false;
  }
  if (!ClearNonBlocking(fd.get())) {
    *why = std::string("it cannot be read: ") + strerror(errno);
    return false;
  }
  pem->clear();
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      *why = std::string("it cannot be read: ") + strerror(errno);
      return false;
    }
    if (got == 0) {
      return true;
    }
    if (pem->size() + static_cast<size_t>(got) > kMaxTrustFileBytes) {
      *why = "it is larger than " + std::to_string(kMaxTrustFileBytes) + " bytes";
      return false;
    }
    pem->append(buffer, static_cast<size_t>(got));
  }
}

// The machine's own trust folder: "<machine dir>/trust/*.pem", in name order. A file another
// user could have written would let that user's own CA sign a library that then runs in every
// host: each one refused is named in a notice, with the reason.
void AddMachineTrust(X509_STORE* store) {
  std::filesystem::path folder =
      std::filesystem::path(WideToPath(JoinPath(MachineDir(), L"trust")));
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".pem") {
      files.push_back(it->path());
    }
  }
  if (files.empty()) {
    return;
  }
  std::sort(files.begin(), files.end());
  std::filesystem::path resolved = std::filesystem::canonical(folder, error);
  const std::string folderProblem =
      error ? "the folder " + folder.string() + " cannot be resolved: " + error.message()
            : FolderChainProblem(resolved);
  for (const std::filesystem::path& file : files) {
    std::string pem;
    std::string why;
    if (!ReadTrustFile(file, resolved, folderProblem, &pem, &why)) {
      Notice("trust file " + file.string() + " refused: " + why);
    } else if (AddPemCertificates(store, pem) == 0) {
      Notice("trust file " + file.string() + " refused: it holds no certificate");
    }
  }
}

Store MakeTrustStore(std::span<const char* const> pinnedCaPem) {
  Store store(X509_STORE_new());
  if (!store) {
    return store;
  }
  for (const char* pem : pinnedCaPem) {
    if (pem != nullptr) {
      AddPemCertificates(store.get(), pem);
    }
  }
  AddMachineTrust(store.get());
  // The system store is consulted lazily; a machine without one simply trusts less.
  X509_STORE_set_default_paths(store.get());
  return store;
}

// Gathering the trust reads every trust file and parses every certificate, so it is done once
// per set of pinned certificates and machine folder, and the store shared: verifying against one
// store from several threads at once is safe. A process sees a handful of such sets at most (one
// in the service, one per test); past that, stores are built afresh rather than kept.
Store SharedTrustStore(std::span<const char* const> pinnedCaPem) {
  constexpr size_t kMaxKeptStores = 16;
  struct Cache {
    std::mutex mutex;
    std::map<std::string, Store> stores;
  };
  static NoDestructor<Cache> cache;
  std::string key = WideToUtf8(MachineDir());
  for (const char* pem : pinnedCaPem) {
    key.append(1, '\0').append(pem != nullptr ? pem : "");
  }
  std::lock_guard<std::mutex> lock(cache->mutex);
  auto it = cache->stores.find(key);
  if (it == cache->stores.end()) {
    Store store = MakeTrustStore(pinnedCaPem);
    if (!store || cache->stores.size() >= kMaxKeptStores) {
      return store;
    }
    it = cache->stores.emplace(std::move(key), std::move(store)).first;
  }
  X509_STORE_up_ref(it->second.get());
  return Store(it->second.get());
}

// An expired certificate is the one time-validity failure tolerated: a library signed years ago
// stays loadable. A certificate that is not yet valid stays refused.
int AcceptExpired(int ok, X509_STORE_CTX* context) {
  if (ok == 0 && X509_STORE_CTX_get_error(context) == X509_V_ERR_CERT_HAS_EXPIRED) {
    return 1;
  }
  return ok;
}

bool HasExtendedUsage(X509* certificate) {
  return (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0;
}

// The signer must name code signing among its extended key usages, and its key usage, when it
// has one, must allow digital signatures. A certificate further up the chain that restricts its
// extended key usage must allow code signing too, or it could not have delegated it.
Status CheckCodeSigningUsage(X509_STORE_CTX* context) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  X509* signer = chain != nullptr ? sk_X509_value(chain, 0) : nullptr;
  if (signer == nullptr) {
    return Status::Error(ErrorKind::kAccessDenied, "the signer has no verified chain");
  }
  if (!HasExtendedUsage(signer) || (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
    return Status::Error(ErrorKind::kAccessDenied, "the signer is not a code-signing certificate");
  }
  if ((X509_get_extension_flags(signer) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) == 0) {
    return Status::Error(ErrorKind::kAccessDenied, "the signer's key may not sign");
  }
  for (int i = 1; i < sk_X509_num(chain); ++i) {
    X509* issuer = sk_X509_value(chain, i);
    if (HasExtendedUsage(issuer) && (X509_get_extended_key_usage(issuer) & XKU_CODE_SIGN) == 0) {
      return Status::Error(ErrorKind::kAccessDenied,
                           "a certificate of the signer's chain excludes code signing");
    }
  }
  return Status::Ok();
}

// The first of CN, OU, O and e-mail address in the subject, converted from whatever string
// type the certificate uses. Empty when the subject has none of them. A name is returned whole,
// embedded NUL characters included, so that it can never compare equal to a shorter name.
Status SimpleDisplayName(X509* certificate, std::wstring* out) {
  out->clear();
  const X509_NAME* subject = X509_get_subject_name(certificate);
  for (int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) {
      continue;
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) {
      return Status::Error(ErrorKind::kInvalidInput, "the signer's name cannot be read");
    }
    Bytes owned(utf8);
    *out = Utf8ToWide(
        std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length)));
    return Status::Ok();
  }
  return Status::Ok();
}

// The parsed signature: exactly one DER object filling the whole file, of signed-data type,
// with its content left out (the content is the signed file).
Status ParseDetachedSignature(const std::string& der, const std::string& name, Cms* out) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = cursor + der.size();
  Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cms) {
    return Status::Error(ErrorKind::kInvalidInput, name + " is not a signature");
  }
  if (cursor != end) {
    return Status::Error(ErrorKind::kInvalidInput, name + " has bytes after the signature");
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return Status::Error(ErrorKind::kInvalidInput, name + " holds no signed data");
  }
  if (CMS_is_detached(cms.get()) != 1) {
    return Status::Error(ErrorKind::kInvalidInput, name + " signs content of its own");
  }
  *out = std::move(cms);
  return Status::Ok();
}

// A bounded, read-only source of the signed file's bytes, streamed rather than loaded whole.
Status OpenSignedFile(const std::string& name, ScopedFd* out) {
  // Without waiting: a FIFO named as the library would hold an ordinary open, and with it the
  // start of the service, until another process opened it for writing.
  ScopedFd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    return ErrnoStatus("cannot open " + name);
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) {
    return ErrnoStatus("cannot inspect " + name);
  }
  if (!S_ISREG(info.st_mode)) {
    return NotARegularFile(name, info.st_mode);
  }
  if (!ClearNonBlocking(fd.get())) {
    return ErrnoStatus("cannot read " + name);
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxSignedFileBytes) {
    return Status::Error(ErrorKind::kTooLarge, name + " is too large to verify");
  }
  *out = std::move(fd);
  return Status::Ok();
}

// A private copy of the signed file's bytes: a memory file, sealed once written so that neither
// this process nor any other can change, grow or shrink it. The bytes are read once from
// `source`; a file that changes while it is read yields bytes that fail the signature.
Status CopyToSealedMemory(int source, const std::string& name, ScopedFd* out) {
  // Executable memory files are asked for by name on kernels that tell them apart; older ones
  // refuse the flag, and then every memory file is executable.
  constexpr unsigned kMemoryFileExec = 0x10;
  constexpr unsigned kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  // Named after the file, so that the process's mappings still say which library it is.
  const std::string label = std::filesystem::path(name).filename().string();
  ScopedFd copy(memfd_create(label.c_str(), kFlags | kMemoryFileExec));
  if (!copy.valid() && errno == EINVAL) {
    copy = ScopedFd(memfd_create(label.c_str(), kFlags));
  }
  if (!copy.valid()) {
    return ErrnoStatus("cannot make a private copy of " + name);
  }
  std::vector<char> buffer(64 << 10);
  uint64_t total = 0;
  for (;;) {
    ssize_t got = read(source, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return ErrnoStatus("cannot read " + name);
    }
    if (got == 0) {
      break;
    }
    total += static_cast<uint64_t>(got);
    if (total > kMaxSignedFileBytes) {
      return Status::Error(ErrorKind::kTooLarge, name + " is too large to verify");
    }
    for (ssize_t written = 0; written < got;) {
      ssize_t put = write(copy.get(), buffer.data() + written, static_cast<size_t>(got - written));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        return ErrnoStatus("cannot copy " + name);
      }
      written += put;
    }
  }
  if (fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
          0 ||
      lseek(copy.get(), 0, SEEK_SET) != 0) {
    return ErrnoStatus("cannot seal the copy of " + name);
  }
  *out = std::move(copy);
  return Status::Ok();
}

// Verifies the signature of `file` over the bytes `content` reads from its current offset.
Status VerifyContent(std::wstring_view file, int content, std::span<const char* const> pinnedCaPem,
                     std::wstring* signerName) {
  std::string name = WideToPath(file);
  std::wstring signaturePath = SignatureFileOf(file);
  std::string der;
  Status status = ReadFile(signaturePath, kMaxSignatureBytes, &der);
  if (!status.ok()) {
    return status;
  }
  Cms cms;
  status = ParseDetachedSignature(der, WideToPath(signaturePath), &cms);
  if (!status.ok()) {
    return status;
  }

  Bio bytes(BIO_new_fd(content, BIO_NOCLOSE));
  if (!bytes) {
    return Status::Error(ErrorKind::kIoError, "cannot read " + name);
  }
  // Checks every signer's signature over the bytes. The chains are checked below against our
  // own trust, not the library's default S/MIME policy.
  if (CMS_verify(cms.get(), nullptr, nullptr, bytes.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return Status::Error(ErrorKind::kInvalidInput,
                         "the signature does not match " + name + ": " + OpenSslReason());
  }

  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  X509* signer = nullptr;
  if (sk_CMS_SignerInfo_num(signers) > 0) {
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, &signer, nullptr,
                             nullptr);
  }
  if (signer == nullptr) {
    return Status::Error(ErrorKind::kInvalidInput, "the signature of " + name + " has no signer");
  }

  Store store = SharedTrustStore(pinnedCaPem);
  Certificates intermediates(CMS_get1_certs(cms.get()));  // null when the signature holds none
  StoreContext context(X509_STORE_CTX_new());
  if (!store || !context ||
      X509_STORE_CTX_init(context.get(), store.get(), signer, intermediates.get()) != 1) {
    return Status::Error(ErrorKind::kIoError, "cannot set up verification: " + OpenSslReason());
  }
  X509_STORE_CTX_set_verify_cb(context.get(), AcceptExpired);
  if (X509_verify_cert(context.get()) != 1) {
    return Status::Error(
        ErrorKind::kAccessDenied,
        std::string("the signer of " + name + " is not trusted: ") +
            X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
  }
  status = CheckCodeSigningUsage(context.get());
  if (!status.ok()) {
    return status;
  }
  return SimpleDisplayName(signer, signerName);
}

}  // namespace

std::wstring SignatureFileOf(std::wstring_view file) {
  return std::wstring(file) + L".p7s";
}

Status VerifyDetachedSignature(std::wstring_view file, std::span<const char* const> pinnedCaPem,
                               std::wstring* signerName) {
  signerName->clear();
  ClearErrorsOnExit clearErrors;
  ScopedFd fd;
  Status status = OpenSignedFile(WideToPath(file), &fd);
  std::wstring name;
  if (status.ok()) {
    status = VerifyContent(file, fd.get(), pinnedCaPem, &name);
  }
  if (status.ok()) {
    *signerName = std::move(name);
  }
  return status;
}

Status VerifyLibraryImage(std::wstring_view file, std::span<const char* const> pinnedCaPem,
                          std::unique_ptr<VerifiedLibraryImage>* image) {
  image->reset();
  ClearErrorsOnExit clearErrors;
  std::string name = WideToPath(file);
  ScopedFd fd;
  Status status = OpenSignedFile(name, &fd);
  ScopedFd sealed;
  if (status.ok()) {
    status = CopyToSealedMemory(fd.get(), name, &sealed);
  }
  std::wstring signer;
  if (status.ok()) {
    status = VerifyContent(file, sealed.get(), pinnedCaPem, &signer);
  }
  if (status.ok()) {
    *image = std::make_unique<PosixLibraryImage>(std::move(sealed), std::move(signer));
  }
  return status;
}

}  // namespace vvr::platform
