// The machine identifiers over machines described by the test and a real registry store in the
// sandbox: what mid and mid2 are made of, when a stored identifier is kept, replaced or kept
// as the old one, and the entries' argument rules.
//
// COrbMID2 computes mid2 once per process, so every case that asks for it must be the first
// to do so in its process. CTest runs each case in a process of its own; run by hand, the
// binary skips the later ones (Mid2Test::SetUp).

#include "mid/machine_id.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <latch>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "mid/hardware_ids.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/mid/fake_hardware.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sandbox.h"

namespace vvr::testing {
namespace {

using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;

// The two generations keep separate keys: "mid" and "mid_old" live under this one, "m2" and
// "m2_old" under the next. Both are opened in the local machine hive.
constexpr wchar_t kMidKey[] = L"Software\\Vantor2\\Hopline";
constexpr wchar_t kMid2Key[] = L"SOFTWARE\\ComVantor";

// The texts the collectors make of the machine SetUpMachine describes.
const std::string kMacText = "001B213A4F5C";
// The padded serial "WD-WX11C    " loses its spaces, and the vendor "ATA     " is trimmed before
// "Disk1" is joined to it, with no separator anywhere.
const std::string kDiskText = "WD-WX11CATADisk1";  // serial, then vendor and model
// The vendor and the processor signature in hexadecimal. The text ends with a comma because the
// fake processor has no brand leaves to fill the last place.
const std::string kCpuText = "GenuineIntel,906ea,";
// This text takes the processor's feature bits, bfebfbff, where kCpuText takes the signature, and
// it uses the disk's serial without vendor or model. The MAC comes last here but first in the mid2
// input.
const std::string kFirstGenerationText = "GenuineIntel:bfebfbffWD-WX11C001B213A4F5C";

// The mask keeps the value to two digits, which together with the terminator fill the three
// characters exactly.
std::string Hex2(unsigned value) {
  char text[3];
  snprintf(text, sizeof(text), "%02x", value & 0xFF);
  return text;
}

// SHA-1 straight from the crypto library, so the digest body is checked against a computation
// that shares no code with the one under test.
std::string Sha1Hex(const std::string& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns a string.
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += Hex2(digest[i]);
  }
  return hex;
}

// An identifier with its check appended; the check itself is pinned by Mid2Check below.
std::string WithCheck(const std::string& first42) {
  // The check runs over the 42 characters as text, not over the bytes they spell, so the same
  // digits in upper case have a different check.
  return first42 + Hex2(Crc8(first42));
}

// An identifier has 44 characters: 40 digits of SHA-1, two of flags and two of check. The flags
// are 0x20 for a digest plus the mask of the texts used, so MAC and disk (1 + 2) give "23".
std::string DigestId(const std::string& input, unsigned flags) {
  return WithCheck(Sha1Hex(input) + Hex2(flags));
}

std::string Upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Flags 0x2b are 0x20 plus MAC 1, disk 2 and processor 8. These constants are initialized at
// start-up in the order they are written, so the texts must stay above the identifiers made from
// them.
const std::string kFullId = DigestId(kMacText + kDiskText + kCpuText, 0x2b);
// What the full machine gives when its disk does not answer: 0x20 + 1 + 8 is 0x29.
const std::string kMacCpuId = DigestId(kMacText + kCpuText, 0x29);
// An identifier some other machine would have.
const std::string kOtherId = DigestId("0011223344550123456789", 0x23);
// The GUID forms of the first GUID FakeRandomSource hands out (bytes 01 to 10).
const std::string kGuidId = "ffffffff0102030405060708090a0b0c0d0e0f1010e8";
// A GUID made without elevation begins with eight "e" digits instead of "f". The 32 GUID digits
// and the flags "10" are the same as in kGuidId, and the check differs because it covers the
// prefix.
const std::string kNonElevatedGuidId = "eeeeeeee0102030405060708090a0b0c0d0e0f101033";
// 40 zeros of body and flags "00", then the check. The check is not zero because it is taken over
// the characters '0', whose code is 0x30.
const std::string kZeroId = std::string(42, '0') + "65";
// The same zero body with flags "08", which record that the processor text alone was obtained.
const std::string kZeroCpuId = std::string(40, '0') + "08a7";

// The record joins two halves of 32 digits: the mid, and the same hash taken over the mid's own
// digits. A reader can therefore check a stored record without asking the hardware.
const std::string kNewMid = Md5HexTwiceFinal(kFirstGenerationText);
const std::string kNewMidRecord = kNewMid + Md5HexTwiceFinal(kNewMid);

// The UTF-16LE bytes of an ASCII text, without a terminator, and with one.
std::string Utf16(const std::string& text) {
  return platform::WideToUtf16Le(platform::AnsiToWide(text));
}
std::string Sz(const std::string& text) {
  return platform::RegSzBytes(platform::AnsiToWide(text));
}

// Creates the key if it is missing. A failed ASSERT here is recorded as fatal but returns from
// this helper only, so the calling test goes on unless it checks for it.
void WriteValue(const wchar_t* key, const wchar_t* name, uint32_t type, const std::string& bytes) {
  std::unique_ptr<RegistryKey> opened;
  ASSERT_TRUE(
      RegistryKey::Open(Hive::kLocalMachine, key, RegistryKey::Access::kCreate, &opened).ok());
  ASSERT_TRUE(opened->SetValue(name, type, bytes).ok());
}

// A missing key and a missing value both give nullopt, so a test that expects no value passes in
// either case.
std::optional<RegValue> ReadValue(const wchar_t* key, const wchar_t* name) {
  std::unique_ptr<RegistryKey> opened;
  RegValue value;
  if (!RegistryKey::Open(Hive::kLocalMachine, key, RegistryKey::Access::kRead, &opened).ok() ||
      !opened->QueryValue(name, &value).ok()) {
    return std::nullopt;
  }
  return value;
}

// Opens for reading, not with kCreate, because the tests use this to show that the code under test
// made no key.
bool KeyExists(const wchar_t* key) {
  std::unique_ptr<RegistryKey> opened;
  return RegistryKey::Open(Hive::kLocalMachine, key, RegistryKey::Access::kRead, &opened).ok();
}

// A stored "m2" as the store keeps it after this code wrote it: REG_SZ with its NUL.
RegValue StoredMid2(const std::string& id) {
  return {platform::kRegSz, Sz(id)};
}

// A valid "m2" seeded by a test is written as an expandable string, which the reader accepts
// as well: a rewrite by the code under test then shows in the type, even of the same text.
void SeedMid2(const std::string& id) {
  WriteValue(kMid2Key, L"m2", platform::kRegExpandSz, Sz(id));
}

// Passing nullopt demands that the value is absent. The type is compared along with the bytes,
// which is what lets a rewrite show even when the text is the same. The ASSERT must come first,
// since the lines below dereference the value read.
void ExpectValue(const wchar_t* key, const wchar_t* name, const std::optional<RegValue>& expected) {
  std::optional<RegValue> actual = ReadValue(key, name);
  ASSERT_EQ(actual.has_value(), expected.has_value()) << platform::WideToUtf8(name);
  if (expected) {
    EXPECT_EQ(actual->type, expected->type) << platform::WideToUtf8(name);
    EXPECT_EQ(actual->data, expected->data) << platform::WideToUtf8(name);
  }
}

// Table cases are named by their `name`, in test names and in failure messages alike.
template <typename Case>
requires requires(const Case& c) {
  c.name;
}
// GoogleTest finds this overload through the namespace of the case types. The constraint keeps it
// away from types that have no `name`, which are still printed in the usual way.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// GoogleTest requires these names to be unique within a suite and to hold only letters, digits and
// underscores, so a new case needs a name of that form.
struct ByName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

// The processor texts are cached for the whole process, so they are reset before and after each
// case; otherwise one case's fake processor would be seen by the next. The mid2 result has no such
// reset here, which is why Mid2Test lets one case through per process.
class MachineIdTest : public SandboxTest {
 protected:
  MachineIdTest() { ResetProcessorTextCachesForTesting(); }
  ~MachineIdTest() override { ResetProcessorTextCachesForTesting(); }

  // One of each: a wired PCI adapter with a burnt-in address, an ATA disk that reports its
  // serial (padded) but does not answer IDENTIFY, and a processor without brand leaves.
  static platform::NetworkAdapter Adapter() {
    // The permanent and the current address differ on purpose. The expected text 001B213A4F5C
    // comes from the permanent one, so taking the current address by mistake would show in the
    // identifiers.
    return {.name = "eth0",
            .onPciBus = true,
            .linkType = 1,
            .permanentAddress = {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x5c},
            .currentAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01},
            .description = "e1000e"};
  }
  static platform::Disk AtaDisk() {
    return {.name = "sda",
            .bus = platform::DiskBus::kAta,
            .vendor = "ATA     ",
            .model = "Disk1",
            .serial = "WD-WX11C    "};
  }
  // The second argument ends up in the mid2 processor text, the third in the first-generation
  // text. Cases that need a machine without adapters or disks call this alone.
  void SetUpProcessor() { hardware_.SetProcessor("GenuineIntel", 0x906ea, 0xbfebfbff); }
  void SetUpMachine() {
    hardware_.adapters = {Adapter()};
    hardware_.disks = {AtaDisk()};
    SetUpProcessor();
  }

  // The clock tells the tests whether a second collection took place: it still reads 1000 if there
  // was none and 1500 after the wait.
  FakeClock clock_;  // starts at tick 1000
  FakeRandomSource random_;
  FakeSystemInfo system_;  // elevated
  FakeHardware hardware_;
};

// --- The check digits and the computation from a record -----------------------------------

TEST(Mid2Check, Crc8IsTheDallasMaximCrc) {
  EXPECT_EQ(Crc8(""), 0x00);
  EXPECT_EQ(Crc8("123456789"), 0xA1);  // the published check value of CRC-8/MAXIM
}

struct ValidityCase {
  const char* name;
  std::string id;
  bool valid;
};

class Mid2ValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(Mid2ValidityTest, ChecksLengthAndCheckDigits) {
  EXPECT_EQ(IsValidMid2(GetParam().id), GetParam().valid);
}

// The length must be exactly 44. The check digits are accepted in either case, but they are
// computed over the body as written: an upper-case body is valid only with a check of its own,
// which WithCheck supplies here.
INSTANTIATE_TEST_SUITE_P(
    Ids, Mid2ValidityTest,
    ::testing::Values(ValidityCase{"ZeroBody", kZeroCpuId, true},
                      ValidityCase{"UpperCaseCheckDigits", std::string(40, '0') + "08A7", true},
                      ValidityCase{"DigestIdentifier", kFullId, true},
                      ValidityCase{"UpperCaseBodyWithItsOwnCheck",
                                   WithCheck(Upper(kGuidId.substr(0, 42))), true},
                      ValidityCase{"WrongCheck", std::string(40, '0') + "08a8", false},
                      ValidityCase{"CheckNotHexadecimal", std::string(40, '0') + "08g7", false},
                      ValidityCase{"OneCharacterShort", kZeroCpuId.substr(1), false},
                      ValidityCase{"OneCharacterLong", "0" + kZeroCpuId, false},
                      ValidityCase{"Empty", "", false}),
    ByName());

// In mask, 1 stands for the MAC, 2 for the disk and 8 for the processor. guidFails makes the
// random source fail, which is the way to reach the zero body.
struct ComputeCase {
  const char* name;
  uint32_t mask;
  bool elevated;
  bool guidFails;
  std::string expected;
  bool isDigest;
};

class ComputeMid2Test : public ::testing::TestWithParam<ComputeCase> {
 protected:
  FakeRandomSource random_;
};

TEST_P(ComputeMid2Test, MakesTheIdentifierOfARecord) {
  const ComputeCase& c = GetParam();
  random_.set_fail(c.guidFails);
  // Every text is there; the mask alone says which of them were obtained.
  HardwareRecord record{kMacText, kDiskText, kCpuText, c.mask};
  // Starts as the opposite of the expected answer, so the case fails if ComputeMid2 leaves the
  // flag unset.
  bool isDigest = !c.isDigest;
  EXPECT_EQ(ComputeMid2(record, c.elevated, &isDigest), c.expected) << c.name;
  EXPECT_EQ(isDigest, c.isDigest) << c.name;
}

// With the MAC or the disk in the mask, the body is a digest of the masked texts in the order MAC,
// disk, processor; mask 10 joins disk and processor and gives flags 2a. The processor alone is not
// enough and leads to a GUID with flags 10. If no GUID can be had, the body is zero and the flags
// are the bare mask. Elevation changes the GUID form and nothing else.
INSTANTIATE_TEST_SUITE_P(
    Records, ComputeMid2Test,
    ::testing::Values(
        ComputeCase{"AllThreeTexts", 11, true, false, kFullId, true},
        ComputeCase{"DigestBodyUnmarkedWithoutElevation", 11, false, false, kFullId, true},
        ComputeCase{"MacAndDisk", 3, true, false, DigestId(kMacText + kDiskText, 0x23), true},
        ComputeCase{"MacAndProcessor", 9, true, false, kMacCpuId, true},
        ComputeCase{"DiskAndProcessor", 10, true, false, DigestId(kDiskText + kCpuText, 0x2a),
                    true},
        ComputeCase{"DiskAlone", 2, true, false, DigestId(kDiskText, 0x22), true},
        ComputeCase{"NoMacOrDiskGivesGuidWithFlags10", 8, true, false, kGuidId, false},
        ComputeCase{"NothingAtAllGivesGuid", 0, true, false, kGuidId, false},
        ComputeCase{"GuidMadeWithoutElevation", 8, false, false, kNonElevatedGuidId, false},
        ComputeCase{"NoGuidNoTextsZeroBodyFlags0", 0, true, true, kZeroId, false},
        ComputeCase{"NoGuidProcessorOnlyZeroBodyFlags8", 8, true, true, kZeroCpuId, false},
        ComputeCase{"ZeroBodyNeverMarked", 8, false, true, kZeroCpuId, false}),
    ByName());

// --- mid2 through the exported entry -------------------------------------------------------

class Mid2Test : public MachineIdTest {
 protected:
  // std::exchange returns the earlier value, so the first case of the process runs and later ones
  // are skipped. The fixtures derived from this one inherit the same static, so cases from
  // different suites count together.
  void SetUp() override {
    static bool asked = false;
    if (std::exchange(asked, true)) {
      GTEST_SKIP() << "mid2 was already computed in this process; run each case on its own";
    }
  }

  // Goes through the exported function, not the object, so its argument rules apply as well. The
  // buffer starts zeroed, so a failed call reads as an empty text.
  static std::string Mid2() {
    wchar_t buffer[260] = {};
    EXPECT_EQ(::GetMid2(buffer, 260), S_OK);
    return platform::WideToUtf8(buffer);
  }
};

TEST_F(Mid2Test, FreshMachineStoresTheDigestOfMacDiskAndProcessor) {
  SetUpMachine();
  EXPECT_EQ(Mid2(), DigestId(kMacText + kDiskText + kCpuText, 0x2b));
  ExpectValue(kMid2Key, L"m2", StoredMid2(kFullId));
  ExpectValue(kMid2Key, L"m2_old", std::nullopt);
  EXPECT_EQ(clock_.TickCount(), 1000u) << "both texts were there: no second collection";
}

TEST_F(Mid2Test, ComputedOncePerProcess) {
  SetUpMachine();
  ASSERT_EQ(Mid2(), kFullId);
  int queries = hardware_.Queries();
  // After the first answer both sources are changed: the registry holds another valid identifier
  // and the hardware is gone. The same answer with the same query count shows that neither is used
  // again.
  SeedMid2(kOtherId);
  hardware_.adapters.clear();
  hardware_.disks.clear();
  EXPECT_EQ(Mid2(), kFullId);
  EXPECT_EQ(hardware_.Queries(), queries);
}

TEST_F(Mid2Test, ProcessWithoutElevationTakesTheStoredIdentifierWithoutReadingHardware) {
  SetUpMachine();
  system_.elevated = false;
  SeedMid2(kOtherId);
  // kOtherId is not what this machine's texts would give, so getting it back shows that the stored
  // value was taken without a comparison.
  EXPECT_EQ(Mid2(), kOtherId);
  EXPECT_EQ(hardware_.Queries(), 0);
  // Still the expandable type it was seeded with, so the value was not written back.
  ExpectValue(kMid2Key, L"m2", RegValue{platform::kRegExpandSz, Sz(kOtherId)});
  ExpectValue(kMid2Key, L"m2_old", std::nullopt);
}

TEST_F(Mid2Test, ProcessWithoutElevationAndNoStoredIdentifierMarksItsGuid) {
  // No adapter, disk or processor is described, so there is no text for a digest and a GUID has to
  // be made.
  system_.elevated = false;
  EXPECT_EQ(Mid2(), kNonElevatedGuidId);
}

// What happens to a stored "m2" on an elevated run over the full machine, which always
// computes kFullId without waiting.
struct StoredMid2Case {
  // `rewritten` says whether "m2" must end up as the new REG_SZ value or keep its seeded type and
  // bytes. `old` is the identifier expected in "m2_old", with nullopt when that value must not
  // exist.
  const char* name;
  uint32_t type;
  std::string bytes;
  bool rewritten;
  std::optional<std::string> old;
};

class StoredMid2Test : public Mid2Test, public ::testing::WithParamInterface<StoredMid2Case> {};

TEST_P(StoredMid2Test, IsKeptReplacedOrKeptAsTheOldOne) {
  const StoredMid2Case& c = GetParam();
  SetUpMachine();
  WriteValue(kMid2Key, L"m2", c.type, c.bytes);
  // The answer is kFullId whatever was stored: with elevation and a full set of texts, the stored
  // value affects what is written and not what is returned.
  EXPECT_EQ(Mid2(), kFullId) << c.name;
  ExpectValue(kMid2Key, L"m2", c.rewritten ? StoredMid2(kFullId) : RegValue{c.type, c.bytes});
  ExpectValue(kMid2Key, L"m2_old",
              c.old ? std::optional<RegValue>(StoredMid2(*c.old)) : std::nullopt);
  // The MAC and the disk were both there at once, so there was no wait.
  EXPECT_EQ(clock_.TickCount(), 1000u);
}

// A valid identifier that differs from the new one is moved to "m2_old", whether it is a digest or
// a GUID. One with a wrong check, a wrong length or a type that is not a string is overwritten and
// not kept. The wrong-check case picks "00" or "01", whichever is not the real check, so it stays
// invalid if kOtherId changes.
INSTANTIATE_TEST_SUITE_P(
    Records, StoredMid2Test,
    ::testing::Values(
        StoredMid2Case{"SameIdentifierWritesNothing", platform::kRegExpandSz, Sz(kFullId), false,
                       std::nullopt},
        StoredMid2Case{"OtherIdentifierMovesToM2Old", platform::kRegExpandSz, Sz(kOtherId), true,
                       kOtherId},
        StoredMid2Case{"GuidGivesWayToMacOrDisk", platform::kRegExpandSz, Sz(kGuidId), true,
                       kGuidId},
        StoredMid2Case{"WrongCheckDigitsReplacedWithoutM2Old", platform::kRegSz,
                       Sz(kOtherId.substr(0, 42) + (kOtherId.substr(42) == "00" ? "01" : "00")),
                       true, std::nullopt},
        StoredMid2Case{"FortyThreeCharacters", platform::kRegSz, Sz(kOtherId.substr(1)), true,
                       std::nullopt},
        StoredMid2Case{"NotAStringType", platform::kRegBinary, Sz(kOtherId), true, std::nullopt}),
    ByName());

// A disk that answers only after start-up: the second collection comes 500 ms after the
// first and asks again only for what is missing.
struct LateDiskCase {
  const char* name;
  // The clock starts at 1000, so a disk present from tick 1500 is there exactly when the second
  // collection asks.
  uint32_t diskFromTick;
  std::string expected;
};

class LateDiskTest : public Mid2Test, public ::testing::WithParamInterface<LateDiskCase> {};

// The first collection at tick 1000 finds the MAC and the processor, and the second at 1500 asks
// for the disk again. A disk that appears at 1501 is missed by one tick and there is no third
// attempt, so the identifier is made and stored without it, with flags 29.
TEST_P(LateDiskTest, IsWaitedForOnce) {
  const LateDiskCase& c = GetParam();
  hardware_.adapters = {Adapter()};
  hardware_.lateDisks = {AtaDisk()};
  hardware_.lateFromTick = c.diskFromTick;
  SetUpProcessor();
  EXPECT_EQ(Mid2(), c.expected) << c.name;
  EXPECT_EQ(clock_.TickCount(), 1500u);
  EXPECT_EQ(hardware_.adapterQueries.load(), 1) << "the MAC was there at the first collection";
  EXPECT_EQ(hardware_.diskQueries.load(), 2);
  ExpectValue(kMid2Key, L"m2", StoredMid2(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Ticks, LateDiskTest,
                         ::testing::Values(LateDiskCase{"ReadyAfter500Ms", 1500, kFullId},
                                           LateDiskCase{"ReadyAfter501Ms", 1501, kMacCpuId}),
                         ByName());

// A stored identifier and a machine whose disk may answer late: whether the identifier
// computed before the wait is stored, or the one from the record as it stands after it.
struct RecollectCase {
  // `stored` must be a valid identifier, since an invalid one would be dropped without reaching
  // "m2_old" and would test something else.
  const char* name;
  std::string stored;
  bool diskComesLate;  // else the disk never answers
  std::string expected;
  std::optional<std::string> old;
};

class RecollectTest : public Mid2Test, public ::testing::WithParamInterface<RecollectCase> {};

TEST_P(RecollectTest, StoresTheIdentifierOfTheFinalRecord) {
  const RecollectCase& c = GetParam();
  hardware_.adapters = {Adapter()};
  if (c.diskComesLate) {
    hardware_.lateDisks = {AtaDisk()};
    // The tick of the second collection, so the disk is missing from the first record and present
    // in the final one.
    hardware_.lateFromTick = 1500;
  }
  SetUpProcessor();
  ASSERT_TRUE(IsValidMid2(c.stored));
  ASSERT_NE(c.stored, c.expected) << "a rewrite must show";
  SeedMid2(c.stored);
  EXPECT_EQ(Mid2(), c.expected) << c.name;
  // Both kinds of case wait, because the disk text is missing at the first collection whether or
  // not it comes later.
  EXPECT_EQ(clock_.TickCount(), 1500u);
  ExpectValue(kMid2Key, L"m2", StoredMid2(c.expected));
  ExpectValue(kMid2Key, L"m2_old",
              c.old ? std::optional<RegValue>(StoredMid2(*c.old)) : std::nullopt);
}

// kFullId's check digits hold letters, so its upper-case spelling is a different text.
const std::string kFullIdUpperCheck = kFullId.substr(0, 42) + Upper(kFullId.substr(42));

// When the disk never answers, the mask is still 9 after the wait and the identifier for MAC and
// processor is stored. When it comes, the mask grows to 11 and kFullId is stored instead. The last
// case holds the same identifier with its check in upper case: it is rewritten in lower case but
// not kept in "m2_old", because only the case differs.
INSTANTIATE_TEST_SUITE_P(Records, RecollectTest,
                         ::testing::Values(RecollectCase{"MaskUnchangedStoresEarlierIdentifier",
                                                         kOtherId, false, kMacCpuId, kOtherId},
                                           RecollectCase{"DiskCameStoresFullIdentifier", kOtherId,
                                                         true, kFullId, kOtherId},
                                           RecollectCase{"DiskCameGivesStoredIdentifierInOtherCase",
                                                         kFullIdUpperCheck, true, kFullId,
                                                         std::nullopt}),
                         ByName());

// Machines without a MAC or disk text, with the processor or nothing at all.
struct NoIdentifyingTextCase {
  // A case with `rewritten` false must give a `stored` value, because the test dereferences it to
  // compare what was left in place.
  const char* name;
  bool processor;
  bool guidFails;
  std::optional<std::string> stored;
  std::string expected;
  bool rewritten;
  std::optional<std::string> old;
};

class NoIdentifyingTextTest : public Mid2Test,
                              public ::testing::WithParamInterface<NoIdentifyingTextCase> {};

// No adapter or disk is ever added, so a digest is out of reach and the outcome depends on the
// stored value, the processor and the random source.
TEST_P(NoIdentifyingTextTest, KeepsAGuidOrMakesOne) {
  const NoIdentifyingTextCase& c = GetParam();
  if (c.processor) {
    SetUpProcessor();
  }
  random_.set_fail(c.guidFails);
  if (c.stored) {
    SeedMid2(*c.stored);
  }
  EXPECT_EQ(Mid2(), c.expected) << c.name;
  if (c.rewritten) {
    ExpectValue(kMid2Key, L"m2", StoredMid2(c.expected));
    EXPECT_EQ(clock_.TickCount(), 1500u) << "the texts were looked for a second time";
  } else {
    ExpectValue(kMid2Key, L"m2", RegValue{platform::kRegExpandSz, Sz(*c.stored)});
    // A stored GUID is accepted after the first collection, without the 500 ms wait.
    EXPECT_EQ(clock_.TickCount(), 1000u);
  }
  ExpectValue(kMid2Key, L"m2_old",
              c.old ? std::optional<RegValue>(StoredMid2(*c.old)) : std::nullopt);
}

// Its GUID bytes run from 02 to 11, unlike the first one FakeRandomSource hands out, so a kept
// identifier cannot be confused with a newly made one.
const std::string kOtherGuidId = "ffffffff02030405060708090a0b0c0d0e0f10111002";

// Only a valid GUID of the "ffffffff" form is kept, in either letter case and returned as it was
// spelled. A stored digest or an "eeeeeeee" GUID gives way to a new GUID and moves to "m2_old".
// When no GUID can be made, the zero body is stored too, with flags 08 or 00 depending on whether
// the processor text was there.
INSTANTIATE_TEST_SUITE_P(
    Machines, NoIdentifyingTextTest,
    ::testing::Values(NoIdentifyingTextCase{"StoredGuidKept", true, false, kOtherGuidId,
                                            kOtherGuidId, false, std::nullopt},
                      NoIdentifyingTextCase{"StoredUpperCaseGuidKept", true, false,
                                            WithCheck(Upper(kOtherGuidId.substr(0, 42))),
                                            WithCheck(Upper(kOtherGuidId.substr(0, 42))), false,
                                            std::nullopt},
                      NoIdentifyingTextCase{"NothingStoredMakesGuid", true, false, std::nullopt,
                                            kGuidId, true, std::nullopt},
                      NoIdentifyingTextCase{"StoredDigestGivesWayToGuid", true, false, kOtherId,
                                            kGuidId, true, kOtherId},
                      NoIdentifyingTextCase{"NonElevatedGuidIsNoGuidIdentifier", true, false,
                                            kNonElevatedGuidId, kGuidId, true, kNonElevatedGuidId},
                      NoIdentifyingTextCase{"NoGuidZeroBodyWithProcessorFlag", true, true,
                                            std::nullopt, kZeroCpuId, true, std::nullopt},
                      NoIdentifyingTextCase{"NoGuidNoProcessorZeroBody", false, true, std::nullopt,
                                            kZeroId, true, std::nullopt}),
    ByName());

struct BadArgumentCase {
  const char* name;
  bool nullBuffer;
  int length;
};

class Mid2ArgumentTest : public Mid2Test, public ::testing::WithParamInterface<BadArgumentCase> {};

// The exported function wants room for 50 characters although an identifier with its terminator
// takes 45: 49 is refused here and 50 accepted. The refusal comes before the hardware or the
// registry is touched.
TEST_P(Mid2ArgumentTest, RefusedWithoutComputing) {
  const BadArgumentCase& c = GetParam();
  SetUpMachine();
  wchar_t buffer[260];
  // The filler shows that a refused call leaves the buffer alone and does not even write a
  // terminator.
  std::fill(std::begin(buffer), std::end(buffer), L'x');
  EXPECT_EQ(::GetMid2(c.nullBuffer ? nullptr : buffer, c.length), E_INVALIDARG) << c.name;
  EXPECT_EQ(buffer[0], L'x');
  EXPECT_EQ(hardware_.Queries(), 0);
  EXPECT_FALSE(KeyExists(kMid2Key));
  // The refusal did not count as the process's computation.
  EXPECT_EQ(::GetMid2(buffer, 50), S_OK);
  EXPECT_EQ(platform::WideToUtf8(buffer), kFullId);
}

INSTANTIATE_TEST_SUITE_P(Buffers, Mid2ArgumentTest,
                         ::testing::Values(BadArgumentCase{"FortyNineCharacters", false, 49},
                                           BadArgumentCase{"NoBuffer", true, 260},
                                           BadArgumentCase{"NoLength", false, 0},
                                           BadArgumentCase{"NegativeLength", false, -1}),
                         ByName());

// The object's own method lacks the exported function's minimum of 50. It cuts the text to the
// buffer, so 10 characters hold nine digits and a terminator, and 45 hold the whole identifier. A
// null buffer or a zero length is still refused before anything is computed.
TEST_F(Mid2Test, ObjectAskedDirectlyCopiesWhatFits) {
  SetUpMachine();
  void* out = nullptr;
  ASSERT_EQ(COrbMID2::Instance().QueryInterface(IID_INewMID, &out), S_OK);
  // The pointer behind `out` is that of the INewMID base, so it must be cast to that type and not
  // to COrbMID2.
  INewMID* mid = static_cast<INewMID*>(out);
  wchar_t buffer[50];
  EXPECT_EQ(mid->GetMid2(nullptr, 50), E_INVALIDARG);
  EXPECT_EQ(mid->GetMid2(buffer, 0), E_INVALIDARG);
  EXPECT_EQ(hardware_.Queries(), 0);
  ASSERT_EQ(mid->GetMid2(buffer, 10), S_OK);
  EXPECT_EQ(platform::WideToUtf8(buffer), kFullId.substr(0, 9));
  ASSERT_EQ(mid->GetMid2(buffer, 45), S_OK);
  EXPECT_EQ(platform::WideToUtf8(buffer), kFullId);
}

// The vectors get their full size before any thread starts, and each thread writes only its own
// elements, so the results need no lock. They are compared after the joins, on the test's own
// thread.
TEST_F(Mid2Test, ConcurrentFirstCallsComputeOnce) {
  SetUpMachine();
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::wstring> results(kThreads);
  std::vector<HRESULT> codes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      wchar_t buffer[64] = {};
      // Holds every thread until the last one has arrived, so that the first calls overlap as
      // closely as possible.
      start.arrive_and_wait();
      codes[i] = ::GetMid2(buffer, 64);
      results[i] = buffer;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(codes[i], S_OK);
    EXPECT_EQ(platform::WideToUtf8(results[i]), kFullId);
  }
  // One disk query for sixteen callers: the others got the result of a single computation.
  EXPECT_EQ(hardware_.diskQueries.load(), 1);
}

// --- The object's interfaces -----------------------------------------------------------------

struct InterfaceCase {
  const char* name;
  InterfaceId iid;
  bool asNewMid;  // else as IExtend; ignored when refused
  HRESULT result;
};

class InterfaceTest : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(InterfaceTest, QueryInterfaceAnswers) {
  const InterfaceCase& c = GetParam();
  COrbMID2& object = COrbMID2::Instance();
  // Starts as a non-null pointer, so the refused case passes only if QueryInterface itself sets it
  // to null.
  void* out = &object;
  EXPECT_EQ(object.QueryInterface(c.iid, &out), c.result) << c.name;
  void* expected = nullptr;
  if (c.result == S_OK) {
    // The two interface bases may lie at different addresses within the object. Each must be
    // reached by a static_cast before the pointer becomes void*, or the comparison would use the
    // wrong address.
    expected = c.asNewMid ? static_cast<void*>(static_cast<INewMID*>(&object))
                          : static_cast<void*>(static_cast<IExtend*>(&object));
  }
  EXPECT_EQ(out, expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Ids, InterfaceTest,
    ::testing::Values(InterfaceCase{"UnknownIsTheNewMidSide", IID_IUnknown, true, S_OK},
                      InterfaceCase{"NewMid", IID_INewMID, true, S_OK},
                      InterfaceCase{"Extend", IID_IExtend, false, S_OK},
                      InterfaceCase{"AnythingElse",
                                    {0x6B1D3A57, 0x2C4E, 0x4F0A, {0, 0, 0, 0, 0, 0, 0, 0}},
                                    true,
                                    E_NOINTERFACE}),
    ByName());

// A null output pointer is answered with E_POINTER. AddRef gives 2 and Release gives 1 on both
// sides, and the object is not freed, so callers have no lifetime to manage.
TEST(InterfaceShapes, NoCountingAndNothingImplementedOnTheExtendSide) {
  COrbMID2& object = COrbMID2::Instance();
  EXPECT_EQ(object.QueryInterface(IID_INewMID, nullptr), E_POINTER);
  INewMID& mid = object;
  IExtend& extend = object;
  EXPECT_EQ(mid.AddRef(), 2u);
  EXPECT_EQ(mid.Release(), 1u);
  EXPECT_EQ(extend.AddRef(), 2u);
  EXPECT_EQ(extend.Release(), 1u);
  EXPECT_EQ(extend.Extend1(1), E_NOTIMPL);
  EXPECT_EQ(extend.Extend6(1, 2), E_NOTIMPL);
  EXPECT_EQ(extend.Extend7(1, 2), E_NOTIMPL);
  EXPECT_EQ(extend.Extend8(1, 2, 3), E_NOTIMPL);
}

// The base class turns Extend7(5, 7) into Extend8(5, 0, 7). S_FALSE differs from both S_OK and the
// E_NOTIMPL of the empty operations, so getting it back shows that the result is passed through
// too.
TEST(InterfaceShapes, SeventhExtendOperationForwardsWithAZeroInSecondPlace) {
  class Recorder : public CEmptyExtendImpl {
   public:
    HRESULT QueryInterface(const InterfaceId&, void**) override { return E_NOINTERFACE; }
    HRESULT Extend8(intptr_t a, intptr_t zero, intptr_t b) override {
      args = {a, zero, b};
      return S_FALSE;
    }
    std::vector<intptr_t> args;
  };
  Recorder recorder;
  EXPECT_EQ(recorder.Extend7(5, 7), S_FALSE);
  EXPECT_EQ(recorder.args, (std::vector<intptr_t>{5, 0, 7}));
}

// --- mid -------------------------------------------------------------------------------------

// GetMid's answer in a buffer of `count` characters, checking that nothing past it is touched.
std::string Mid(size_t count = 260) {
  // One character more than GetMid is told about, holding a filler that must survive. It is then
  // overwritten with a terminator, so the conversion stops inside the vector even if GetMid wrote
  // none.
  std::vector<wchar_t> buffer(count + 1, L'x');
  EXPECT_EQ(GetMid(buffer.data(), count), 1);
  EXPECT_EQ(buffer[count], L'x');
  buffer[count] = L'\0';
  return platform::WideToUtf8(buffer.data());
}

TEST_F(MachineIdTest, FirstGenerationTextJoinsProcessorDiskSerialAndMac) {
  SetUpMachine();
  // The disk's serial comes padded; its trailing spaces are dropped.
  EXPECT_EQ(FirstGenerationHardwareText(), kFirstGenerationText);
}

// With no adapter, disk or processor there is no text to hash. The fixed answer is not stored, so
// a later call can still compute a real mid once the hardware answers.
TEST_F(MachineIdTest, NoFirstGenerationTextGivesTheFixedMidAndWritesNothing) {
  EXPECT_EQ(Mid(), "30908dae359c9665d70190674e7dc5a0");
  EXPECT_FALSE(KeyExists(kMidKey));
}

TEST_F(MachineIdTest, FreshMachineStoresTheRecordWithoutTerminator) {
  SetUpMachine();
  EXPECT_EQ(Mid(), kNewMid);
  std::optional<RegValue> record = ReadValue(kMidKey, L"mid");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->type, platform::kRegSz);
  EXPECT_EQ(record->data, Utf16(kNewMidRecord));
  // 64 characters of two bytes each and no terminator, unlike "m2", which is stored with one.
  EXPECT_EQ(record->data.size(), 128u);
  EXPECT_FALSE(ReadValue(kMidKey, L"mid_old").has_value());
  // The next call takes the record and leaves the hardware alone.
  int queries = hardware_.Queries();
  EXPECT_EQ(Mid(), kNewMid);
  EXPECT_EQ(hardware_.Queries(), queries);
}

// A stored "mid" on the full machine: accepted as it stands, or replaced by the new record
// with what it held kept in "mid_old" when it could be read and was not the new mid.
struct StoredMidCase {
  // In `old`, an empty string and nullopt mean different things: the first demands a "mid_old"
  // value with no bytes, the second that there is no such value.
  const char* name;
  std::string bytes;  // REG_SZ
  std::string expected;
  bool recomputed;
  std::optional<std::string> old;
};

class StoredMidTest : public MachineIdTest, public ::testing::WithParamInterface<StoredMidCase> {};

TEST_P(StoredMidTest, IsAcceptedOrReplaced) {
  const StoredMidCase& c = GetParam();
  SetUpMachine();
  WriteValue(kMidKey, L"mid", platform::kRegSz, c.bytes);
  EXPECT_EQ(Mid(), c.expected) << c.name;
  if (c.recomputed) {
    ExpectValue(kMidKey, L"mid", RegValue{platform::kRegSz, Utf16(kNewMidRecord)});
  } else {
    // An accepted record is proved by its own second half, so the hardware is not asked even
    // though it would give a different mid.
    EXPECT_EQ(hardware_.Queries(), 0);
    ExpectValue(kMidKey, L"mid", RegValue{platform::kRegSz, c.bytes});
  }
  ExpectValue(
      kMidKey, L"mid_old",
      c.old ? std::optional<RegValue>(RegValue{platform::kRegSz, Utf16(*c.old)}) : std::nullopt);
}

// These build records for other machines. kUpperMid gets a check half computed over its upper-case
// digits, and kForeignHalf is a well-formed check half that belongs to a different mid.
const std::string kOtherMid = Md5HexTwiceFinal("another machine");
const std::string kUpperMid = Upper(kOtherMid);
const std::string kForeignHalf = Md5HexTwiceFinal(Md5HexTwiceFinal("yet another machine"));

// A record needs 64 characters whose second half is the hash of the first as it is spelled; the
// letter case of the second half does not matter, and a final NUL is ignored. Anything else is
// replaced. The replaced text goes to "mid_old" if it has at most 256 characters and is not the
// bare new mid, so an empty text is kept while one of 257 characters is not.
INSTANTIATE_TEST_SUITE_P(
    Records, StoredMidTest,
    ::testing::Values(
        StoredMidCase{"ValidRecord", Utf16(kOtherMid + Md5HexTwiceFinal(kOtherMid)), kOtherMid,
                      false, std::nullopt},
        StoredMidCase{"CheckHalfInUpperCase", Utf16(kOtherMid + Upper(Md5HexTwiceFinal(kOtherMid))),
                      kOtherMid, false, std::nullopt},
        StoredMidCase{"UpperCaseMidTakenAsItStands", Utf16(kUpperMid + Md5HexTwiceFinal(kUpperMid)),
                      kUpperMid, false, std::nullopt},
        StoredMidCase{"WrittenWithTerminator",
                      Utf16(kOtherMid + Md5HexTwiceFinal(kOtherMid)) + std::string(2, '\0'),
                      kOtherMid, false, std::nullopt},
        StoredMidCase{"SecondHalfFromOtherDigits", Utf16(kOtherMid + kForeignHalf), kNewMid, true,
                      kOtherMid + kForeignHalf},
        StoredMidCase{"SixtyThreeCharacters", Utf16(kNewMidRecord.substr(1)), kNewMid, true,
                      kNewMidRecord.substr(1)},
        StoredMidCase{"ExactlyTheNewMidKeepsNothing", Utf16(kNewMid), kNewMid, true, std::nullopt},
        StoredMidCase{"EmptyTextKept", "", kNewMid, true, ""},
        StoredMidCase{"TooLongToBeReadAsOldText", Utf16(std::string(257, 'a')), kNewMid, true,
                      std::nullopt},
        StoredMidCase{"LongestTextReadAsOldText", Utf16(std::string(256, 'a')), kNewMid, true,
                      std::string(256, 'a')}),
    ByName());

struct MidBufferCase {
  const char* name;
  // `count` includes room for the terminator; `written` is the number of digits that must arrive
  // in front of it.
  size_t count;
  size_t written;
};

class MidBufferTest : public MachineIdTest, public ::testing::WithParamInterface<MidBufferCase> {};

TEST_P(MidBufferTest, WritesAtMostCountMinusOneCharacters) {
  SetUpMachine();
  EXPECT_EQ(Mid(GetParam().count), kNewMid.substr(0, GetParam().written));
}

// The mid has 32 digits, so 33 is the smallest count that holds it whole and 32 loses the last
// digit. A count of 1 leaves room for the terminator alone.
INSTANTIATE_TEST_SUITE_P(Counts, MidBufferTest,
                         ::testing::Values(MidBufferCase{"One", 1, 0}, MidBufferCase{"Ten", 10, 9},
                                           MidBufferCase{"ThirtyTwo", 32, 31},
                                           MidBufferCase{"ThirtyThree", 33, 32},
                                           MidBufferCase{"TwoHundredFiftySix", 256, 32}),
                         ByName());

// A null buffer or a zero count returns 0, where a successful call returns 1, and it does so
// before the hardware is read or the key is created.
TEST_F(MachineIdTest, GetMidWithoutBufferDoesNothing) {
  SetUpMachine();
  wchar_t buffer[4] = {L'x', L'x', L'x', L'x'};
  EXPECT_EQ(GetMid(nullptr, 260), 0);
  EXPECT_EQ(GetMid(buffer, 0), 0);
  EXPECT_EQ(buffer[0], L'x');
  EXPECT_EQ(hardware_.Queries(), 0);
  EXPECT_FALSE(KeyExists(kMidKey));
}

}  // namespace
}  // namespace vvr::testing
