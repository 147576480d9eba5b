/*
 * Checks the signer's name rule by itself, then the whole verdict on a library file with its
 * signature beside it. The name cases pass their own list of accepted names. The file cases start
 * from a sandbox with a library and a root certificate in the trust folder, issue a signer, write
 * its signature over the original bytes, and only then damage a file, so that a changed library
 * meets a signature made before the change. The last test uses a library signed by the build,
 * first as copied and then with one bit flipped.
 */
#include "net/signer_check.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/net/test_certificates.h"
#include "tests/support/sandbox.h"

namespace {

using vvr::testing::TestCertificateOptions;
using vvr::testing::TestIdentity;
using vvr::testing::Wide;

constexpr char kDevkitSigner[] = "VevovuRerera Devkit Code Signing";

// The name rule alone, over a list of accepted names made for it.
struct NameCase {
  const char* label;
  std::wstring name;
  bool accepted;
};

// gtest finds this by argument-dependent lookup and shows the label for a failing case instead of
// the struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* out) {
  *out << c.label;
}

const std::wstring kLongest(510, L'a');
const std::wstring kTooLong(511, L'b');
// On a platform with a 32-bit wchar_t, size() is 255 here, yet each character needs a surrogate
// pair in UTF-16: 255 * 2 = 510. A limit counted in wchar_t would let the 256-character name
// through.
const std::wstring kLongestAstral(255, L'\U0001F511');  // 510 UTF-16 units
const std::wstring kTooLongAstral(256, L'\U0001F512');  // 512 UTF-16 units

class NameRuleTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRuleTest, WholeNameExactlyAndNoLongerThan510Units) {
  // The empty and the overlong names are on the list themselves, so their refusal has to come from
  // the rule and not from a failed lookup.
  const wchar_t* const accepted[] = {L"Kestrel Software Co., Ltd.",
                                     L"",
                                     kLongest.c_str(),
                                     kTooLong.c_str(),
                                     kLongestAstral.c_str(),
                                     kTooLongAstral.c_str(),
                                     nullptr};
  EXPECT_EQ(vvr::IsAcceptedSignerName(GetParam().name, accepted), GetParam().accepted);
}

// The labels become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameRuleTest,
    ::testing::Values(NameCase{"Exact", L"Kestrel Software Co., Ltd.", true},
                      NameCase{"LetterCase", L"kestrel software co., ltd.", false},
                      NameCase{"OneLetterCase", L"Kestrel Software Co., LTD.", false},
                      NameCase{"Prefix", L"Kestrel Software", false},
                      NameCase{"TrailingSpace", L"Kestrel Software Co., Ltd. ", false},
                      NameCase{"Empty", L"", false}, NameCase{"Longest", kLongest, true},
                      NameCase{"TooLong", kTooLong, false},
                      NameCase{"LongestOutsideTheBasicPlane", kLongestAstral, true},
                      NameCase{"TooLongOutsideTheBasicPlane", kTooLongAstral, false}),
    [](const ::testing::TestParamInfo<NameCase>& each) { return each.param.label; });

// A network library in a product folder of the sandbox, and a CA this machine trusts through
// its trust folder. The names accepted are the devkit deployment's.
class SignerCheckTest : public ::testing::Test {
 protected:
  SignerCheckTest() : trusted_(TestIdentity::Root("Machine Trusted CA")) {
    sandbox_.WriteFile("machine/trust/publisher.pem", trusted_.CertificatePem());
    library_ = sandbox_.WriteFile("product/RavArovud.so", kLibrary);
  }

  std::filesystem::path SignatureFile() const {
    // The suffix is appended to the full file name, giving RavArovud.so.p7s; replacing the
    // extension would lose the ".so".
    return std::filesystem::path(library_.string() + ".p7s");
  }

  // The literal is split because a hex escape takes as many hex digits as follow: the E of ELF
  // would be read as part of "\x7f".
  static constexpr char kLibrary[] =
      "\x7f"
      "ELF network library";

  vvr::testing::Sandbox sandbox_;
  TestIdentity trusted_;
  std::filesystem::path library_;
};

enum class Alter { kNothing, kOneByte, kRemoveFile, kRemoveSignature, kGarbageSignature };

// The defaults describe a good signature from the trusted root, but loadable starts as false, so a
// case has to say explicitly that it expects to load.
struct LibraryCase {
  const char* label;
  std::string commonName = kDevkitSigner;
  std::string organization;
  bool expired = false;
  bool untrustedRoot = false;
  Alter alter = Alter::kNothing;
  bool loadable = false;
};

void PrintTo(const LibraryCase& c, std::ostream* out) {
  *out << c.label;
}

// The parameter interface is added on its own because TestWithParam would bring in ::testing::Test
// a second time.
class LibrarySignerTest : public SignerCheckTest,
                          public ::testing::WithParamInterface<LibraryCase> {};

TEST_P(LibrarySignerTest, OnlyATrustedSignatureByAnAcceptedNameLoads) {
  const LibraryCase& c = GetParam();
  // This root is never written to the trust folder, so a signer issued by it has a sound chain
  // that ends at an unknown CA.
  TestIdentity untrusted = TestIdentity::Root("Unknown CA");
  TestCertificateOptions options;
  options.subject.commonName = c.commonName;
  options.subject.organization = c.organization;
  if (c.expired) {
    // The signer's validity ended 30 days ago, before the trusted root's began one day ago. The
    // case using it still expects the library to load.
    options.validFromDays = -800;
    options.validToDays = -30;
  }
  TestIdentity signer = TestIdentity::Issue(c.untrustedRoot ? untrusted : trusted_, options);
  sandbox_.WriteFile("product/RavArovud.so.p7s", signer.Sign(kLibrary));

  switch (c.alter) {
    case Alter::kNothing:
      break;
    case Alter::kOneByte:
      // Only the last letter changes, y to z, so the length stays the same and only the content
      // can give the change away.
      sandbox_.WriteFile("product/RavArovud.so",
                         "\x7f"
                         "ELF network librarz");
      break;
    case Alter::kRemoveFile:
      std::filesystem::remove(library_);
      break;
    case Alter::kRemoveSignature:
      std::filesystem::remove(SignatureFile());
      break;
    case Alter::kGarbageSignature:
      sandbox_.WriteFile("product/RavArovud.so.p7s", "not a signature");
      break;
  }

  EXPECT_EQ(VerifyLibrarySigner(Wide(library_)), c.loadable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibrarySignerTest,
    ::testing::Values(
        LibraryCase{.label = "AcceptedSigner", .loadable = true},
        LibraryCase{.label = "ExpiredAcceptedSigner", .expired = true, .loadable = true},
        LibraryCase{.label = "SignerDifferingInLetterCase",
                    .commonName = "VevovuRerera Devkit Code signing"},
        LibraryCase{.label = "SignerInLowerCase", .commonName = "vevovurerera devkit code signing"},
        LibraryCase{.label = "AcceptedNameOnlyAsOrganisation",
                    .commonName = "Someone Else",
                    .organization = kDevkitSigner},
        LibraryCase{.label = "NameOf511Characters", .commonName = std::string(511, 'V')},
        LibraryCase{.label = "UntrustedRoot", .untrustedRoot = true},
        LibraryCase{.label = "TamperedFile", .alter = Alter::kOneByte},
        LibraryCase{.label = "MissingFile", .alter = Alter::kRemoveFile},
        LibraryCase{.label = "Unsigned", .alter = Alter::kRemoveSignature},
        LibraryCase{.label = "GarbageSignature", .alter = Alter::kGarbageSignature}),
    [](const ::testing::TestParamInfo<LibraryCase>& each) { return each.param.label; });

TEST_F(SignerCheckTest, EmptyPathIsRefused) {
  EXPECT_FALSE(VerifyLibrarySigner(L""));
}

// The build signs a fixture library as it signs the network library; nothing on this machine
// trusts the build tree's CA except the pin in the devkit deployment data.
TEST_F(SignerCheckTest, LibrarySignedByTheBuildLoadsThroughThePinnedDevkitCa) {
#ifndef VVR_DEVKIT_SIGNED_FIXTURE
  GTEST_SKIP() << "built with deployment data other than the devkit's";
#else
  const std::filesystem::path built(VVR_DEVKIT_SIGNED_FIXTURE);
  std::filesystem::path copy = sandbox_.Path("product/RirIviz.so");
  std::filesystem::copy_file(built, copy);
  std::filesystem::copy_file(built.string() + ".p7s", copy.string() + ".p7s");
  EXPECT_TRUE(VerifyLibrarySigner(Wide(copy)));

  std::string bytes = vvr::testing::Sandbox::ReadFile(copy);
  ASSERT_GT(bytes.size(), 100u);
  // XOR with 1 changes the byte whatever its value, while storing a fixed byte could leave the
  // file as it was. The signature beside the copy is left alone.
  bytes[bytes.size() / 2] ^= 0x01;
  sandbox_.WriteFile("product/RirIviz.so", bytes);
  EXPECT_FALSE(VerifyLibrarySigner(Wide(copy)));
#endif
}

}  // namespace
