/*
 * Tests the check of a file against the detached signature beside it, using throwaway certificates
 * and files in a sandbox. The shared fixture writes the library and creates a root CA; a test then
 * issues a signer, writes the signature, places the root where trust may or may not come from, and
 * calls Verify, which leaves the signer's name in the fixture. The parameterised suites vary one
 * concern each: the certificate chain, the signed bytes, the permissions around a trust file and
 * the choice of display name. Signature and trust files must be in place before Verify runs, since
 * it reads them from disk.
 */
#include "platform/signature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/notices.h"
#include "platform/status.h"
#include "platform/text.h"
#include "tests/net/test_certificates.h"
#include "tests/support/fifo_files.h"
#include "tests/support/sandbox.h"

namespace {

using vvr::platform::ErrorKind;
using vvr::platform::Status;
using vvr::testing::TestCertificateOptions;
using vvr::testing::TestIdentity;
using vvr::testing::TestUsage;
using vvr::testing::Wide;

// The literal is split after \x7f because a hex escape takes in every hex digit that follows, and
// the E of ELF is one. The array has a NUL inside and another at its end, so the tests build
// strings with sizeof(kContent); without a length the content would stop at the first NUL.
constexpr char kContent[] =
    "\x7f"
    "ELF a library's bytes\0with a NUL inside";

// Sets just the subject's common name and leaves the rest at the defaults of the options. Tests
// that use it unchanged expect acceptance, so those defaults have to describe a certificate fit
// for signing code.
TestCertificateOptions Signer(std::string commonName = "Test Code Signer") {
  TestCertificateOptions options;
  options.subject.commonName = std::move(commonName);
  return options;
}

// No extended usage means the CA is not limited to one purpose; the chain cases set a usage of
// their own over this one.
TestCertificateOptions IntermediateCa() {
  TestCertificateOptions options;
  options.subject.commonName = "Test Intermediate CA";
  options.ca = true;
  options.extendedUsage = TestUsage::kNone;
  return options;
}

// A file to verify in a product folder of the sandbox, and a root CA that each test decides
// to trust or not.
class SignatureTest : public ::testing::Test {
 protected:
  // file_ is filled in the body because its path comes from writing through sandbox_. The explicit
  // length keeps the bytes after the inner NUL, so what is on disk equals what the tests sign.
  SignatureTest() : root_(TestIdentity::Root("Test Root CA")) {
    file_ = sandbox_.WriteFile("product/lib.so", std::string(kContent, sizeof(kContent)));
  }

  // Appends to the whole name, so lib.so becomes lib.so.p7s and the first suffix stays. The join
  // is done on strings because the path operator / would add a separator.
  std::filesystem::path SignatureFile() const {
    return std::filesystem::path(file_.string() + ".p7s");
  }
  void WriteSignature(const std::string& der) const {
    sandbox_.WriteFile("product/lib.so.p7s", der);
  }
  // Makes a CA trusted by placing its certificate below the machine folder, not by passing it to
  // Verify. The name can be changed so that a test can use a different suffix or a second file.
  void TrustOnMachine(const TestIdentity& ca, const char* name = "trust/ca.pem") const {
    sandbox_.WriteFile(std::string("machine/") + name, ca.CertificatePem());
  }

  // Runs the check on file_ with the given PEM texts as pinned CAs; with none, trust can come only
  // from the machine folder. The pointers refer into the strings of pinned, which the caller keeps
  // alive for the whole call, even when it passes a braced list.
  Status Verify(const std::vector<std::string>& pinned = {}) {
    std::vector<const char*> pem;
    for (const std::string& text : pinned) {
      pem.push_back(text.c_str());
    }
    return vvr::platform::VerifyDetachedSignature(Wide(file_), pem, &name_);
  }

  vvr::testing::Sandbox sandbox_;
  TestIdentity root_;
  std::filesystem::path file_;
  // Starts with text that no test expects, so that finding an empty name after a refusal proves
  // the check cleared it and did not merely leave it alone.
  std::wstring name_ = L"not cleared";
};

// Pins the naming rule itself with a literal path, independent of the fixture's own SignatureFile,
// which repeats the rule.
TEST_F(SignatureTest, SignatureFileSitsBesideTheFile) {
  EXPECT_EQ(vvr::platform::SignatureFileOf(L"/a/RavArovud.so"), L"/a/RavArovud.so.p7s");
}

// Where trust in the root comes from and what the chain from it to the signer looks like.
enum class Anchor {
  kPinned,              // given as a pinned CA
  kMachineTrust,        // <machine dir>/trust/ca.pem
  kMachineTrustNotPem,  // <machine dir>/trust/ca.crt: not a trust file
  kBesideFile,          // product/ca.pem and product/trust/ca.pem: never trusted
  kInsideSignature,     // only inside the signature itself
  kNowhere,
};
enum class Path {
  kDirect,                   // root -> signer
  kIntermediate,             // root -> intermediate -> signer, intermediate in the signature
  kIntermediateNotIncluded,  // the same, without the intermediate in the signature
  kIssuedByEndEntity,        // root -> code signer -> signer: a non-CA issued the signer
};
// kCurrent leaves the dates of the options untouched; the other two move the whole validity period
// into the past or the future.
enum class Validity { kCurrent, kExpired, kNotYetValid };

// The defaults describe a pinned root that directly issues a current code signer, so a case names
// only what differs from that. The intermediate fields have an effect only where the path runs
// through the intermediate CA.
struct ChainCase {
  const char* label;
  Anchor anchor = Anchor::kPinned;
  Path path = Path::kDirect;
  Validity signerValidity = Validity::kCurrent;
  TestUsage signerUsage = TestUsage::kCodeSigning;
  bool signerMaySign = true;
  Validity intermediateValidity = Validity::kCurrent;
  TestUsage intermediateUsage = TestUsage::kNone;
  // Defaults to refusal, so a case that should pass has to say so.
  bool accepted = false;
};

// GoogleTest finds this overload by argument type and prints the label in place of a dump of the
// object's bytes.
void PrintTo(const ChainCase& c, std::ostream* out) {
  *out << c.label;
}

// The days are offsets: -60 to -1 ends before today, and 1 to 60 starts after it.
void ApplyValidity(Validity validity, TestCertificateOptions* options) {
  if (validity == Validity::kExpired) {
    options->validFromDays = -60;
    options->validToDays = -1;
  } else if (validity == Validity::kNotYetValid) {
    options->validFromDays = 1;
    options->validToDays = 60;
  }
}

class ChainTest : public SignatureTest, public ::testing::WithParamInterface<ChainCase> {};

// Builds root, intermediate and signer from the case, signs the content, puts the root where the
// case says and verifies. The content is left intact throughout, so the verdict depends on the
// chain and the anchor alone.
TEST_P(ChainTest, TrustComesOnlyFromTheMachineAndTheDeployment) {
  const ChainCase& c = GetParam();
  TestCertificateOptions intermediateOptions = IntermediateCa();
  intermediateOptions.extendedUsage = c.intermediateUsage;
  ApplyValidity(c.intermediateValidity, &intermediateOptions);
  // Replaces the options as a whole, which drops the CA flag along with the usage and validity set
  // above. The issuer is then an ordinary code signer that was itself properly issued by the root.
  if (c.path == Path::kIssuedByEndEntity) {
    intermediateOptions = Signer("Another Code Signer");
  }
  // Issued for a direct path too, where it is simply not used.
  TestIdentity intermediate = TestIdentity::Issue(root_, intermediateOptions);

  TestCertificateOptions signerOptions = Signer();
  signerOptions.extendedUsage = c.signerUsage;
  signerOptions.digitalSignature = c.signerMaySign;
  ApplyValidity(c.signerValidity, &signerOptions);
  TestIdentity signer =
      TestIdentity::Issue(c.path == Path::kDirect ? root_ : intermediate, signerOptions);

  // Certificates to carry inside the signature besides the signer. For kIntermediateNotIncluded
  // the list stays empty although the intermediate issued the signer, so the link to the root
  // cannot be found.
  std::vector<const TestIdentity*> extra;
  if (c.path == Path::kIntermediate || c.path == Path::kIssuedByEndEntity) {
    extra.push_back(&intermediate);
  }
  // Carrying the root in the signature must not make it trusted: whoever makes a signature chooses
  // what goes into it.
  if (c.anchor == Anchor::kInsideSignature) {
    extra.push_back(&root_);
  }
  WriteSignature(signer.Sign(std::string(kContent, sizeof(kContent)), extra));

  std::vector<std::string> pinned;
  switch (c.anchor) {
    case Anchor::kPinned:
      pinned.push_back(root_.CertificatePem());
      break;
    case Anchor::kMachineTrust:
      TrustOnMachine(root_);
      break;
    case Anchor::kMachineTrustNotPem:
      TrustOnMachine(root_, "trust/ca.crt");
      break;
    case Anchor::kBesideFile:
      sandbox_.WriteFile("product/ca.pem", root_.CertificatePem());
      sandbox_.WriteFile("product/trust/ca.pem", root_.CertificatePem());
      break;
    // The root is put nowhere on disk and is not pinned; for kInsideSignature it already travels
    // in the signature.
    case Anchor::kInsideSignature:
    case Anchor::kNowhere:
      break;
  }

  Status status = Verify(pinned);
  if (c.accepted) {
    EXPECT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(name_, L"Test Code Signer");
  } else {
    // A sound signature without an acceptable chain gives kAccessDenied, whereas damaged bytes or
    // signatures in FileTest give kInvalidInput.
    EXPECT_TRUE(status.Is(ErrorKind::kAccessDenied)) << status.message();
    EXPECT_EQ(name_, L"");
  }
}

// Two asymmetries are deliberate expectations here. Expired certificates are accepted, for signer
// and intermediate alike, while ones not yet valid are refused. A signer without extended usage is
// refused, while an intermediate without one is accepted and only one limited to another purpose
// is refused. The labels become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainTest,
    ::testing::Values(
        ChainCase{.label = "PinnedRoot", .accepted = true},
        ChainCase{.label = "MachineTrustFolder", .anchor = Anchor::kMachineTrust, .accepted = true},
        ChainCase{.label = "MachineTrustFileWithoutPemSuffix",
                  .anchor = Anchor::kMachineTrustNotPem},
        ChainCase{.label = "RootBesideTheFile", .anchor = Anchor::kBesideFile},
        ChainCase{.label = "RootOnlyInsideTheSignature", .anchor = Anchor::kInsideSignature},
        ChainCase{.label = "UntrustedRoot", .anchor = Anchor::kNowhere},
        ChainCase{
            .label = "IntermediateInTheSignature", .path = Path::kIntermediate, .accepted = true},
        ChainCase{.label = "IntermediateMissing", .path = Path::kIntermediateNotIncluded},
        ChainCase{.label = "IssuedByANonCa", .path = Path::kIssuedByEndEntity},
        ChainCase{.label = "ExpiredSigner", .signerValidity = Validity::kExpired, .accepted = true},
        ChainCase{.label = "ExpiredIntermediate",
                  .path = Path::kIntermediate,
                  .intermediateValidity = Validity::kExpired,
                  .accepted = true},
        ChainCase{.label = "SignerNotYetValid", .signerValidity = Validity::kNotYetValid},
        ChainCase{.label = "IntermediateNotYetValid",
                  .path = Path::kIntermediate,
                  .intermediateValidity = Validity::kNotYetValid},
        ChainCase{.label = "SignerForServersOnly", .signerUsage = TestUsage::kServerAuth},
        ChainCase{.label = "SignerWithoutExtendedUsage", .signerUsage = TestUsage::kNone},
        ChainCase{.label = "SignerKeyMayNotSign", .signerMaySign = false},
        ChainCase{.label = "IntermediateForServersOnly",
                  .path = Path::kIntermediate,
                  .intermediateUsage = TestUsage::kServerAuth},
        ChainCase{.label = "IntermediateForCodeSigning",
                  .path = Path::kIntermediate,
                  .intermediateUsage = TestUsage::kCodeSigning,
                  .accepted = true}),
    [](const ::testing::TestParamInfo<ChainCase>& each) { return each.param.label; });

// The signature file and the signed bytes, each broken in one way, with a trusted signer.
struct FileCase {
  const char* label;
  // Changes the file's bytes and/or the signature's, given the signer and the content.
  std::function<void(const TestIdentity& signer, std::string* content, std::string* der)> alter;
  ErrorKind expected;
};

void PrintTo(const FileCase& c, std::ostream* out) {
  *out << c.label;
}

class FileTest : public SignatureTest, public ::testing::WithParamInterface<FileCase> {};

// Starts from a correct pair, lets the case alter content or signature in memory, and writes both
// afresh. The signer gets the altered copies by pointer and can also sign anew, as two of the
// cases do.
TEST_P(FileTest, OnlyTheExactSignedBytesVerify) {
  TestIdentity signer = TestIdentity::Issue(root_, Signer());
  std::string content(kContent, sizeof(kContent));
  std::string der = signer.Sign(content);
  GetParam().alter(signer, &content, &der);
  // Both paths are cleared first so that the marker "<missing>" really leaves no file behind.
  // Removing the signature, which has not been written yet, is not an error.
  std::filesystem::remove(file_);
  std::filesystem::remove(SignatureFile());
  if (content != "<missing>") {
    sandbox_.WriteFile("product/lib.so", content);
  }
  if (der != "<missing>") {
    WriteSignature(der);
  }

  // The root is pinned, so a refusal here cannot come from a lack of trust.
  Status status = Verify({root_.CertificatePem()});
  EXPECT_TRUE(status.Is(GetParam().expected)) << status.message();
  EXPECT_EQ(name_, L"");
}

// A missing file gives kNotFound, but one that exists and is empty gives kInvalidInput.
// OneByteChanged flips the lowest bit at index 5, the 'a' after "\x7f" "ELF ", turning 0x61 into
// 0x60. OneByteAppended adds a NUL, which a comparison of C strings would overlook.
// SignatureCarriesItsOwnContent is refused although the embedded bytes match the file, so only
// detached signatures pass. The trailing bytes need the length 2, since append would otherwise
// stop at the first NUL and add nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileTest,
    ::testing::Values(
        FileCase{"FileMissing", [](auto&, std::string* content, auto*) { *content = "<missing>"; },
                 ErrorKind::kNotFound},
        FileCase{"SignatureMissing", [](auto&, auto*, std::string* der) { *der = "<missing>"; },
                 ErrorKind::kNotFound},
        FileCase{"OneByteChanged", [](auto&, std::string* content, auto*) { (*content)[5] ^= 1; },
                 ErrorKind::kInvalidInput},
        FileCase{"OneByteAppended", [](auto&, std::string* content, auto*) { *content += '\0'; },
                 ErrorKind::kInvalidInput},
        FileCase{"FileEmptied", [](auto&, std::string* content, auto*) { content->clear(); },
                 ErrorKind::kInvalidInput},
        FileCase{"SignatureOfOtherBytes",
                 [](const TestIdentity& signer, auto*, std::string* der) {
                   *der = signer.Sign("other bytes");
                 },
                 ErrorKind::kInvalidInput},
        FileCase{"SignatureCarriesItsOwnContent",
                 [](const TestIdentity& signer, std::string* content, std::string* der) {
                   *der = signer.Sign(*content, {}, /*embedContent=*/true);
                 },
                 ErrorKind::kInvalidInput},
        FileCase{"SignatureIsGarbage", [](auto&, auto*, std::string* der) { *der = "MZ garbage"; },
                 ErrorKind::kInvalidInput},
        FileCase{"SignatureEmpty", [](auto&, auto*, std::string* der) { der->clear(); },
                 ErrorKind::kInvalidInput},
        FileCase{"SignatureTruncated", [](auto&, auto*, std::string* der) { der->pop_back(); },
                 ErrorKind::kInvalidInput},
        FileCase{"SignatureWithTrailingBytes",
                 [](auto&, auto*, std::string* der) { der->append("\0\0", 2); },
                 ErrorKind::kInvalidInput}),
    [](const ::testing::TestParamInfo<FileCase>& each) { return each.param.label; });

// The signature covers zero bytes, so a check that read the folder as an empty file would find it
// valid. The refusal must therefore come from the kind of file.
TEST_F(SignatureTest, FolderInPlaceOfTheFileIsRefused) {
  std::filesystem::remove(file_);
  std::filesystem::create_directories(file_);
  WriteSignature(TestIdentity::Issue(root_, Signer()).Sign(""));
  EXPECT_TRUE(Verify({root_.CertificatePem()}).Is(ErrorKind::kInvalidInput));
}

// Who could have written a trust file: it, its folder and the folders above, in one of the
// ways that let another user of the machine put a CA of theirs there.
struct TrustCase {
  const char* label;
  const char* file = "trust/ca.pem";  // below the machine folder
  // The modes default to writable by the owner only; a case loosens one of them at a time.
  mode_t fileMode = 0644;
  mode_t trustFolderMode = 0755;
  mode_t machineFolderMode = 0755;
  bool fileOfAnotherUser = false;    // needs root
  bool folderOfAnotherUser = false;  // needs root
  const char* linkTo = nullptr;      // the file is a link to this one, below the sandbox
  // Applied to the folder of the link's target, and only when linkTo is set.
  mode_t linkedFolderMode = 0755;
  std::string refusal;  // the notice's reason, with <file> and <folder> for the paths; "" for none
};

void PrintTo(const TrustCase& c, std::ostream* out) {
  *out << c.label;
}

// Serves as both user and group id. The refusal texts of the cases spell out the same number, so
// the two must change together.
constexpr uid_t kAnotherUser = 65534;

class TrustFileTest : public SignatureTest, public ::testing::WithParamInterface<TrustCase> {
 protected:
  // The handler is set for the whole process and captures this, so TearDown has to remove it
  // before the fixture is destroyed. TearDown also runs after a skipped test or a failed ASSERT.
  void SetUp() override {
    vvr::platform::SetNoticeHandler([this](const std::string& text) { notices_.push_back(text); });
  }
  void TearDown() override { vvr::platform::SetNoticeHandler(nullptr); }

  std::vector<std::string> notices_;
};

// Nothing is pinned here, so the trust file under test is the only possible source of trust: if it
// is refused, verification fails with it.
TEST_P(TrustFileTest, CountsOnlyWhenNoOtherUserCanHaveWrittenIt) {
  const TrustCase& c = GetParam();
  if ((c.fileOfAnotherUser || c.folderOfAnotherUser) && geteuid() != 0) {
    GTEST_SKIP() << "giving a trust file or its folder to another user needs root";
  }
  const std::filesystem::path machine = sandbox_.machine();
  const std::filesystem::path trustFolder = machine / "trust";
  // The path of the real file, which is the trust file itself or, in the link cases, the target it
  // points to. Modes and owner are changed on this one.
  std::filesystem::path content = machine / c.file;
  if (c.linkTo != nullptr) {
    content = sandbox_.Path(c.linkTo);
  }
  // WriteFile takes paths below the sandbox, so the absolute path is turned back into a relative
  // one.
  sandbox_.WriteFile(std::filesystem::relative(content, sandbox_.root()).string(),
                     root_.CertificatePem());
  // In the link cases the certificate was written elsewhere, and the link needs its folder to
  // exist. Otherwise the folder is already there and this does nothing.
  std::filesystem::create_directories(trustFolder);
  if (c.linkTo != nullptr) {
    std::filesystem::create_symlink(content, machine / c.file);
    ASSERT_EQ(chmod(content.parent_path().c_str(), c.linkedFolderMode), 0);
  }
  // The modes are set by chmod because those of newly created files are narrowed by the umask;
  // 0666 would commonly end up as 0644. They come after the files are created, so that a
  // restrictive mode cannot hinder the setup.
  ASSERT_EQ(chmod(content.c_str(), c.fileMode), 0);
  ASSERT_EQ(chmod(trustFolder.c_str(), c.trustFolderMode), 0);
  ASSERT_EQ(chmod(machine.c_str(), c.machineFolderMode), 0);
  if (c.fileOfAnotherUser) {
    ASSERT_EQ(chown(content.c_str(), kAnotherUser, kAnotherUser), 0);
  }
  if (c.folderOfAnotherUser) {
    ASSERT_EQ(chown(trustFolder.c_str(), kAnotherUser, kAnotherUser), 0);
  }
  WriteSignature(
      TestIdentity::Issue(root_, Signer()).Sign(std::string(kContent, sizeof(kContent))));

  Status status = Verify();
  if (c.refusal.empty()) {
    EXPECT_TRUE(status.ok()) << status.message();
    // An accepted trust file must also be a silent one.
    EXPECT_EQ(notices_, std::vector<std::string>());
    return;
  }
  EXPECT_TRUE(status.Is(ErrorKind::kAccessDenied)) << status.message();
  std::string reason = c.refusal;
  // The expected reasons hold placeholders because the sandbox's paths are known only at run time.
  // With <trust>, for example, "the folder <trust> belongs to uid 65534" gets the full path of the
  // trust folder.
  for (auto [placeholder, path] :
       {std::pair{std::string("<file>"), (machine / c.file).string()},
        std::pair{std::string("<trust>"), trustFolder.string()},
        std::pair{std::string("<machine>"), machine.string()},
        std::pair{std::string("<linked>"), content.parent_path().string()}}) {
    // Searches from the start after each replacement, which ends only because the inserted paths
    // do not contain the placeholder themselves.
    for (size_t at = reason.find(placeholder); at != std::string::npos;
         at = reason.find(placeholder)) {
      reason.replace(at, placeholder.size(), path);
    }
  }
  // Exactly one notice is expected. It names the path in the trust folder even when that is a link
  // and the fault lies with the target's folder.
  EXPECT_EQ(notices_, std::vector<std::string>{"trust file " + (machine / c.file).string() +
                                               " refused: " + reason});
}

// Write permission for the group counts as much as for everyone. The sticky bit saves the machine
// folder but not the trust folder: in the machine folder it keeps others from replacing the trust
// folder, and a file they add there is not in the place where trust files are read. For a link,
// the folder of the target is checked too, since whoever can write there can swap the certificate.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustFileTest,
    ::testing::Values(
        TrustCase{.label = "OwnFileClosedToOthers"},
        TrustCase{.label = "ReadOnlyFile", .fileMode = 0444},
        TrustCase{.label = "FileOpenToEveryone",
                  .fileMode = 0666,
                  .refusal = "it may be written by others (mode 0666)"},
        TrustCase{.label = "FileOpenToItsGroup",
                  .fileMode = 0664,
                  .refusal = "it may be written by others (mode 0664)"},
        TrustCase{.label = "FolderOpenToEveryone",
                  .trustFolderMode = 0777,
                  .refusal = "the folder <trust> may be written by others (mode 0777)"},
        // Others may not rename what is not theirs there, but they may add files of their own.
        TrustCase{.label = "StickyFolderOpenToEveryone",
                  .trustFolderMode = 01777,
                  .refusal = "the folder <trust> may be written by others (mode 1777)"},
        TrustCase{.label = "MachineFolderOpenToEveryone",
                  .machineFolderMode = 0777,
                  .refusal = "the folder <machine> may be written by others (mode 0777)"},
        TrustCase{.label = "StickyMachineFolder", .machineFolderMode = 01777},
        TrustCase{.label = "FileOfAnotherUser",
                  .fileOfAnotherUser = true,
                  .refusal = "it belongs to uid 65534"},
        TrustCase{.label = "FolderOfAnotherUser",
                  .folderOfAnotherUser = true,
                  .refusal = "the folder <trust> belongs to uid 65534"},
        TrustCase{.label = "LinkToAFileInAClosedFolder", .linkTo = "certs/ca.pem"},
        TrustCase{.label = "LinkToAFileInAFolderOpenToEveryone",
                  .linkTo = "certs/ca.pem",
                  .linkedFolderMode = 0777,
                  .refusal = "the folder <linked> may be written by others (mode 0777)"}),
    [](const ::testing::TestParamInfo<TrustCase>& each) { return each.param.label; });

// A trust file that cannot be used is reported by name, not skipped silently; as it is the only
// one, the signer stays untrusted.
TEST_F(SignatureTest, ATrustFileWithoutACertificateIsNamed) {
  std::vector<std::string> notices;
  // The handler refers to a local vector, so it must be removed before the test returns. The check
  // before the removal is an EXPECT for that reason: a failed ASSERT would return early and leave
  // the handler behind.
  vvr::platform::SetNoticeHandler([&](const std::string& text) { notices.push_back(text); });
  sandbox_.WriteFile("machine/trust/empty.pem", "no certificate here\n");
  WriteSignature(
      TestIdentity::Issue(root_, Signer()).Sign(std::string(kContent, sizeof(kContent))));
  EXPECT_TRUE(Verify().Is(ErrorKind::kAccessDenied));
  vvr::platform::SetNoticeHandler(nullptr);
  EXPECT_EQ(notices, std::vector<std::string>{"trust file " +
                                              sandbox_.Path("machine/trust/empty.pem").string() +
                                              " refused: it holds no certificate"});
}

// A FIFO as the library, as its signature or as a trust file: each is refused at once, where
// an ordinary open would have waited for a writer for good, and a library that was never
// checked or loaded is no harm done. The other trust files still count.
TEST_F(SignatureTest, AFifoInAnyPlaceTheCheckReadsIsRefusedAtOnce) {
  const TestIdentity signer = TestIdentity::Issue(root_, Signer());
  const std::string signature = signer.Sign(std::string(kContent, sizeof(kContent)));
  // The path to replace by a FIFO and whether verification still succeeds. It does only for the
  // trust file, because a good one lies beside it.
  struct Case {
    const char* label;
    std::filesystem::path fifo;
    bool accepted;
  } cases[] = {
      {"library", file_, false},
      {"signature", SignatureFile(), false},
      {"trust file", sandbox_.Path("machine/trust/a-fifo.pem"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All ordinary files are written again each round, since the previous round put a FIFO in the
    // place of one and then removed it.
    sandbox_.WriteFile("product/lib.so", std::string(kContent, sizeof(kContent)));
    WriteSignature(signature);
    // The name sorts after a-fifo.pem, so a reader going in alphabetical order meets the FIFO
    // before the usable certificate.
    TrustOnMachine(root_, "trust/b-root.pem");
    ASSERT_TRUE(vvr::testing::MakeFifo(c.fifo));
    Status status;
    // The lambda writes status by reference, and the ASSERT leaves the test if the check does not
    // return within two seconds, so status is read only once it has been set.
    ASSERT_TRUE(
        vvr::testing::ReturnsWithin([&] { status = Verify(); }, std::chrono::seconds(2), {c.fifo}))
        << "the check waited for the FIFO's other end";
    EXPECT_EQ(status.ok(), c.accepted) << status.message();
    if (!c.accepted) {
      // The message names the FIFO's own path, which shows that the refusal came from the intended
      // place and not from some other failure.
      EXPECT_EQ(status.message(), c.fifo.string() + " is a FIFO, not a regular file");
    }
    // The next round writes an ordinary file to this path if it needs one, and opening a FIFO for
    // writing would wait for a reader.
    std::filesystem::remove(c.fifo);
  }
}

// Which part of the subject names the signer.
struct NameCase {
  const char* label;
  // The cases fill this in the order common name, unit, organisation, email, which is also the
  // order of preference.
  vvr::testing::TestName subject;
  std::wstring expected;
};

void PrintTo(const NameCase& c, std::ostream* out) {
  *out << c.label;
}

class DisplayNameTest : public SignatureTest, public ::testing::WithParamInterface<NameCase> {};

// Signs with a certificate that differs from the defaults in its subject alone, then compares the
// name that Verify stored. Acceptance is asserted first, because a refusal clears the name and
// would hide the cause.
TEST_P(DisplayNameTest, FirstOfCommonNameUnitOrganisationAndEmail) {
  TestCertificateOptions options;
  options.subject = GetParam().subject;
  WriteSignature(TestIdentity::Issue(root_, options).Sign(std::string(kContent, sizeof(kContent))));
  Status status = Verify({root_.CertificatePem()});
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(name_, GetParam().expected);
}

// The first four cases drop one field at a time to show the next one taking over. With no field at
// all the signature is still accepted under an empty name, so callers must judge by the status and
// not by the name. NonAscii checks the conversion from UTF-8, where the bytes C3 A4 become U+00E4.
// In the last case 13 letters, the NUL and 5 more characters make 19; cut at the NUL, the name
// would read as just "Accepted Name".
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayNameTest,
    ::testing::Values(
        NameCase{"CommonName", {"Signer CN", "Unit", "Org", "a@example.com"}, L"Signer CN"},
        NameCase{"Unit", {"", "Unit", "Org", "a@example.com"}, L"Unit"},
        NameCase{"Organisation", {"", "", "Org", "a@example.com"}, L"Org"},
        NameCase{"Email", {"", "", "", "a@example.com"}, L"a@example.com"},
        NameCase{"NothingToNameItBy", {}, L""},
        NameCase{"NonAscii",
                 {"K\xC3\xA4strel \xE8\xBD\xAF\xE4\xBB\xB6 \xF0\x9F\x94\x91"},
                 L"K\u00e4strel \u8f6f\u4ef6 \U0001F511"},
        NameCase{"LongerThanTheStandardAllows", {std::string(511, 'N')}, std::wstring(511, L'N')},
        NameCase{"EmbeddedNulKeptWhole",
                 {std::string("Accepted Name\0 evil", 19)},
                 std::wstring(L"Accepted Name\0 evil", 19)}),
    [](const ::testing::TestParamInfo<NameCase>& each) { return each.param.label; });

}  // namespace
