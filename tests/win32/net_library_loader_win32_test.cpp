// The network library's signer check and load on Windows, under Wine in the test prefix, whose
// trusted roots hold the build tree's devkit CA: a library signed by the devkit signer loads,
// and one whose signature the check refuses is never loaded and leaves the loader's line in the
// log. Each signed copy differs from the devkit-signed library in one thing.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "base/log.h"
#include "net/net_library_loader.h"
#include "net/signer_check.h"
#include "netlib/http_task.h"
#include "platform/module.h"
#include "platform/signature.h"
#include "platform/text.h"
#include "tests/support/sandbox.h"

namespace {

using vvr::testing::Sandbox;
using vvr::testing::Wide;

enum class Source {
  kDevkitSigned,  // the build's own signing step
  kUnsigned,
  kAltered,  // devkit-signed, then one byte of its code changed
  kFixture,  // a copy signed for the test, named by the case
};

// A product folder of the sandbox as the service is installed in it: the network library is
// looked for in product/, one level above product/VevovuRerera/VevovuRerera.dll. The log is
// on, in the sandbox.
class Product {
 public:
  Product() {
    previousModulePath_ = vvr::platform::SetThisModulePathForTesting(
        Wide(folder() / "VevovuRerera/VevovuRerera.dll"));
    sandbox_.WriteFile("data/Log/VevovuRerera.log.on", "");
    SmartLogger().Init(Wide(sandbox_.Path("data")));
  }
  ~Product() { vvr::platform::SetThisModulePathForTesting(previousModulePath_); }
  Product(const Product&) = delete;
  Product& operator=(const Product&) = delete;

  std::filesystem::path folder() const { return sandbox_.Path("product"); }

  std::filesystem::path Install(Source source, const char* fixture, const char* name) const {
    const std::filesystem::path target = folder() / name;
    std::filesystem::create_directories(target.parent_path());
    switch (source) {
      case Source::kDevkitSigned:
      case Source::kAltered:
        std::filesystem::copy_file(VVR_SIGNED_NETLIB, target);
        break;
      case Source::kUnsigned:
        std::filesystem::copy_file(VVR_UNSIGNED_NETLIB, target);
        break;
      case Source::kFixture:
        std::filesystem::copy_file(
            std::filesystem::path(VVR_SIGNING_FIXTURES) / (std::string(fixture) + ".dll"), target);
        break;
    }
    if (source == Source::kAltered) {
      AlterCode(target);
    }
    return target;
  }

  std::string LogText() const {
    return Sandbox::ReadFile(vvr::platform::WideToUtf8(SmartLogger().file_path()));
  }

 private:
  // Flips a byte inside the first section (the code), which the signature covers and the loader
  // maps, so that the file still looks like a library but no longer matches its signature.
  static void AlterCode(const std::filesystem::path& path) {
    std::string bytes = Sandbox::ReadFile(path);
    auto word = [&bytes](size_t at, size_t size) {
      uint32_t value = 0;
      for (size_t i = 0; i < size && at + i < bytes.size(); ++i) {
        value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
      }
      return value;
    };
    const uint32_t header = word(0x3C, 4);
    const uint32_t sections = header + 24 + word(header + 20, 2);
    const uint32_t code = word(sections + 20, 4);  // the first section's file offset
    ASSERT_GT(code, 0u) << path;
    ASSERT_LT(code + 16, bytes.size()) << path;
    bytes[code + 16] = static_cast<char>(bytes[code + 16] ^ 0x01);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }

  Sandbox sandbox_;
  std::wstring previousModulePath_;
};

struct SignedCase {
  const char* label;
  Source source;
  const char* fixture;  // for Source::kFixture
  const char* refusal;  // a part of the loader's reason; null: the library loads
};

void PrintTo(const SignedCase& c, std::ostream* out) {
  *out << c.label;
}

class SignedLibraryTest : public ::testing::TestWithParam<SignedCase> {};

TEST_P(SignedLibraryTest, LoadsExactlyWhenTheSignatureIsTrustedForCodeSigning) {
  const SignedCase& c = GetParam();
  Product product;
  const std::filesystem::path path = product.Install(c.source, c.fixture, "RavArovud.dll");

  NetLibraryLoader loader;
  const BOOL loaded = loader.Load(1);
  const std::string log = product.LogText();
  const std::string line = "network library " + path.string() + " refused: ";
  if (c.refusal == nullptr) {
    EXPECT_EQ(loaded, TRUE) << log;
    EXPECT_EQ(loader.loaded_path(), Wide(path));
    EXPECT_NE(loader.Symbol(vvr::kHttpInitName), nullptr);
    EXPECT_EQ(log.find(line), std::string::npos) << log;
    return;
  }
  EXPECT_EQ(loaded, FALSE);
  EXPECT_TRUE(loader.loaded_path().empty());
  EXPECT_EQ(loader.CreateTask(), nullptr);
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string reason = log.substr(at + line.size(), log.find("\r\n", at) - at - line.size());
  EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "one line per candidate\n" << log;
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, SignedLibraryTest,
    ::testing::Values(
        SignedCase{"DevkitSigned", Source::kDevkitSigned, nullptr, nullptr},
        // A library signed years ago stays loadable.
        SignedCase{"SignerExpired", Source::kFixture, "expired", nullptr},
        SignedCase{"Unsigned", Source::kUnsigned, nullptr, "carries no signature"},
        SignedCase{"ChangedAfterSigning", Source::kAltered, nullptr,
                   "the signature does not match"},
        SignedCase{"UntrustedRoot", Source::kFixture, "untrusted_root", "is not trusted"},
        SignedCase{"UntrustedRootInsideTheSignature", Source::kFixture, "untrusted_root_shipped",
                   "is not trusted"},
        SignedCase{"SelfSignedSigner", Source::kFixture, "self_signed", "is not trusted"},
        SignedCase{"ServerCertificate", Source::kFixture, "server_auth",
                   "not a code-signing certificate"},
        SignedCase{"NoExtendedUsage", Source::kFixture, "no_extended_usage",
                   "not a code-signing certificate"},
        SignedCase{"KeyNotForSignatures", Source::kFixture, "key_encipherment_only",
                   "the signer's key may not sign"},
        SignedCase{"SignerNotYetValid", Source::kFixture, "not_yet_valid", "not yet valid"},
        // Names compare letter case and all.
        SignedCase{"SignerNameInOtherCase", Source::kFixture, "lower_case_name",
                   "is not an accepted signer"}),
    [](const ::testing::TestParamInfo<SignedCase>& each) { return each.param.label; });

// What the platform's check says of each file, by the kinds its callers branch on.
struct StatusCase {
  const char* label;
  Source source;
  const char* fixture;
  vvr::platform::ErrorKind kind;
};

void PrintTo(const StatusCase& c, std::ostream* out) {
  *out << c.label;
}

class SignatureStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(SignatureStatusTest, TellsTheKindOfRefusalAndNamesTheSignerOfATrustedFile) {
  const StatusCase& c = GetParam();
  Product product;
  const std::filesystem::path path = product.Install(c.source, c.fixture, "RavArovud.dll");
  std::wstring signer = L"left over";
  vvr::platform::Status status = vvr::platform::VerifyDetachedSignature(Wide(path), {}, &signer);
  EXPECT_EQ(status.kind(), c.kind) << status.message();
  if (status.ok()) {
    EXPECT_EQ(signer, L"VevovuRerera Devkit Code Signing");
  } else {
    EXPECT_TRUE(signer.empty());
    EXPECT_NE(status.message().find(path.string()), std::string::npos) << status.message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SignatureStatusTest,
    ::testing::Values(
        StatusCase{"Trusted", Source::kDevkitSigned, nullptr, vvr::platform::ErrorKind::kOk},
        StatusCase{"Unsigned", Source::kUnsigned, nullptr, vvr::platform::ErrorKind::kNotFound},
        StatusCase{"Changed", Source::kAltered, nullptr, vvr::platform::ErrorKind::kInvalidInput},
        StatusCase{"UntrustedRoot", Source::kFixture, "untrusted_root_shipped",
                   vvr::platform::ErrorKind::kAccessDenied}),
    [](const ::testing::TestParamInfo<StatusCase>& each) { return each.param.label; });

// A file that someone else has open for writing may change under the check: it is refused as
// busy, and one that is not there at all as missing.
TEST(SignatureHoldTest, AFileOpenForWritingElsewhereIsRefusedAsBusy) {
  Product product;
  const std::filesystem::path path =
      product.Install(Source::kDevkitSigned, nullptr, "RavArovud.dll");
  std::unique_ptr<vvr::platform::VerifiedLibraryImage> image;
  {
    std::fstream writer(path, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(writer.is_open());
    vvr::platform::Status status = vvr::platform::VerifyLibraryImage(Wide(path), {}, &image);
    EXPECT_TRUE(status.Is(vvr::platform::ErrorKind::kBusy)) << status.message();
    EXPECT_EQ(image, nullptr);
  }
  EXPECT_TRUE(vvr::platform::VerifyLibraryImage(Wide(path), {}, &image).ok());
  EXPECT_TRUE(vvr::platform::VerifyLibraryImage(Wide(product.folder() / "missing.dll"), {}, &image)
                  .Is(vvr::platform::ErrorKind::kNotFound));
  EXPECT_EQ(image, nullptr);
}

// A refused first candidate leaves the second to be tried, which loads.
TEST(SignedLibraryFallbackTest, ASecondCandidateLoadsAfterTheFirstIsRefused) {
  Product product;
  const std::filesystem::path first =
      product.Install(Source::kFixture, "untrusted_root", "RavArovud.dll");
  const std::filesystem::path second =
      product.Install(Source::kDevkitSigned, nullptr, "RirIviz.dll");
  NetLibraryLoader loader;
  EXPECT_EQ(loader.Load(1), TRUE);
  EXPECT_EQ(loader.loaded_path(), Wide(second));
  EXPECT_NE(product.LogText().find("network library " + first.string() + " refused: "),
            std::string::npos);
}

// From its check to its load the file is held: nobody can write, replace, rename or delete it
// in between, so the code that loads is the code that was checked.
enum class Tamper { kOpenForWriting, kReplace, kRenameAway, kDelete };

class HeldFromCheckToLoadTest : public ::testing::TestWithParam<Tamper> {};

TEST_P(HeldFromCheckToLoadTest, TheFileCannotBeChangedBeforeItLoads) {
  Product product;
  const std::wstring path = Wide(product.Install(Source::kDevkitSigned, nullptr, "RavArovud.dll"));
  const std::filesystem::path other = product.Install(Source::kUnsigned, nullptr, "other.dll");
  std::unique_ptr<vvr::platform::VerifiedLibraryImage> image;
  std::string reason;
  ASSERT_TRUE(vvr::CheckLibrarySigner(path, &image, &reason)) << reason;
  EXPECT_EQ(image->signer_name(), L"VevovuRerera Devkit Code Signing");

  const std::filesystem::path file(path);
  std::error_code error;
  bool done = false;
  switch (GetParam()) {
    case Tamper::kOpenForWriting:
      done = std::fstream(file, std::ios::binary | std::ios::in | std::ios::out).is_open();
      break;
    case Tamper::kReplace:
      std::filesystem::rename(other, file, error);
      done = !error;
      break;
    case Tamper::kRenameAway:
      std::filesystem::rename(file, file.string() + ".old", error);
      done = !error;
      break;
    case Tamper::kDelete:
      done = std::filesystem::remove(file, error);
      break;
  }
  EXPECT_FALSE(done) << "the checked file was changed while held";

  std::unique_ptr<vvr::platform::DynamicLibrary> library;
  vvr::platform::Status status =
      vvr::platform::DynamicLibrary::LoadVerified(std::move(image), &library);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_NE(library->Symbol(vvr::kHttpInitName), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Attempts, HeldFromCheckToLoadTest,
                         ::testing::Values(Tamper::kOpenForWriting, Tamper::kReplace,
                                           Tamper::kRenameAway, Tamper::kDelete),
                         [](const ::testing::TestParamInfo<Tamper>& each) {
                           switch (each.param) {
                             case Tamper::kOpenForWriting:
                               return "OpenForWriting";
                             case Tamper::kReplace:
                               return "Replace";
                             case Tamper::kRenameAway:
                               return "RenameAway";
                             case Tamper::kDelete:
                               return "Delete";
                           }
                           return "Unknown";
                         });

// The folder above a held file is renamed and another library put where the checked one was:
// Windows refuses the rename, Wine allows it, and then the load must not run the other file.
TEST(HeldFromCheckToLoadFolderTest, AFolderSwappedUnderTheFileDoesNotLoadAnotherFile) {
  Product product;
  const std::filesystem::path path =
      product.Install(Source::kDevkitSigned, nullptr, "lib/RavArovud.dll");
  std::unique_ptr<vvr::platform::VerifiedLibraryImage> image;
  std::string reason;
  ASSERT_TRUE(vvr::CheckLibrarySigner(Wide(path), &image, &reason)) << reason;

  std::error_code error;
  std::filesystem::rename(path.parent_path(), path.parent_path().string() + ".moved", error);
  const bool swapped = !error;
  if (swapped) {
    product.Install(Source::kUnsigned, nullptr, "lib/RavArovud.dll");
  }
  std::unique_ptr<vvr::platform::DynamicLibrary> library;
  vvr::platform::Status status =
      vvr::platform::DynamicLibrary::LoadVerified(std::move(image), &library);
  if (swapped) {
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.message().find("is no longer the file that was checked"), std::string::npos)
        << status.message();
  } else {
    ASSERT_TRUE(status.ok()) << status.message();
  }
}

}  // namespace
