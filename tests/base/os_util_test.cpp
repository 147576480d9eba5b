// The file-version string and the system version, over binaries the build stamped and the
// machine facts of a FakeSystemInfo. The version string asks the facts once per process, and
// every case runs in a process of its own, so each case installs its fake before its first
// call.

#include "base/os_util.h"

#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/fake_platform.h"

namespace {

using vvr::platform::Utf8ToWide;
using vvr::testing::FakeSystemInfo;

struct VersionCase {
  const char* name;
  bool windows10OrLater;
  bool is64Bit;
  const char* path;
  const wchar_t* expected;  // nullptr: no version
};

void PrintTo(const VersionCase& c, std::ostream* os) {
  *os << c.name;
}

class FileVersionStringTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(FileVersionStringTest, ChoosesTheForm) {
  const VersionCase& c = GetParam();
  ResetFileVersionFactsForTesting();
  FakeSystemInfo system;
  system.windows10OrLater = c.windows10OrLater;
  system.is64Bit = c.is64Bit;
  std::wstring out = L"untouched";
  bool found = GetFileVersionString(Utf8ToWide(c.path), &out);
  if (c.expected == nullptr) {
    EXPECT_FALSE(found);
    EXPECT_EQ(out, L"untouched");
  } else {
    EXPECT_TRUE(found);
    EXPECT_EQ(out, c.expected);
  }
}

// The stamped fixtures carry 7.8.9.10 and, where they have one, a FileVersion text.
INSTANTIATE_TEST_SUITE_P(
    Rules, FileVersionStringTest,
    ::testing::Values(
        VersionCase{"SixtyFourBitTakesNumbers", true, true, VVR_VERSION_FIXTURE_TEXT, L"7.8.9.10"},
        VersionCase{"ThirtyTwoBitTakesTheText", true, false, VVR_VERSION_FIXTURE_TEXT, L"1.2.3.4"},
        VersionCase{"OnlySpacesFallsBack", true, false, VVR_VERSION_FIXTURE_SPACES, L"7.8.9.10"},
        VersionCase{"EmptyTextFallsBack", true, false, VVR_VERSION_FIXTURE_EMPTY_TEXT, L"7.8.9.10"},
        VersionCase{"NoTextTakesNumbers", true, false, VVR_VERSION_FIXTURE_SHORT, L"3.4.0.0"},
        VersionCase{"OlderSystemTakesNumbers", false, false, VVR_VERSION_FIXTURE_TEXT, L"7.8.9.10"},
        VersionCase{"UnstampedHasNone", true, false, VVR_VERSION_FIXTURE_UNSTAMPED, nullptr},
        VersionCase{"MissingHasNone", true, false, "/nonexistent/vvr/none.so", nullptr}),
    [](const ::testing::TestParamInfo<VersionCase>& param) { return param.param.name; });

TEST(FileVersionString, MachineFactsAreAskedOnceOnTheFirstVersionedFile) {
  ResetFileVersionFactsForTesting();
  FakeSystemInfo system;
  system.is64Bit = true;
  std::wstring out;
  // A file without a version returns before the facts are asked.
  EXPECT_FALSE(GetFileVersionString(Utf8ToWide(VVR_VERSION_FIXTURE_UNSTAMPED), &out));
  system.is64Bit = false;
  ASSERT_TRUE(GetFileVersionString(Utf8ToWide(VVR_VERSION_FIXTURE_TEXT), &out));
  EXPECT_EQ(out, L"1.2.3.4");
  // Later changes are not seen: the answers stay those of the first versioned file.
  system.is64Bit = true;
  system.windows10OrLater = false;
  ASSERT_TRUE(GetFileVersionString(Utf8ToWide(VVR_VERSION_FIXTURE_TEXT), &out));
  EXPECT_EQ(out, L"1.2.3.4");
}

TEST(KernelRelease, ParsesLeadingNumbers) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  struct Case {
    const char* release;
    uint32_t major, minor, build;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
      {"6.8", 6, 8, 0},
      {"4", 4, 0, 0},
      {"", 0, 0, 0},
      {"generic", 0, 0, 0},
      {"6.x.3", 6, 0, 0},
      {"6..1", 6, 0, 0},
      {"99999999999999999999.2.3", kMax, 2, 3},
  };
  for (const Case& c : cases) {
    COSVersionCheck::OSVersionInfo version = vvr::ParseKernelRelease(c.release);
    EXPECT_EQ(version.dwMajorVersion, c.major) << c.release;
    EXPECT_EQ(version.dwMinorVersion, c.minor) << c.release;
    EXPECT_EQ(version.dwBuildNumber, c.build) << c.release;
  }
}

TEST(OSVersionCheck, ReportsTheKernelReleaseOnce) {
  FakeSystemInfo system;
  system.kernelRelease = "6.1.0-18-amd64";
  COSVersionCheck& check = COSVersionCheck::Instance();
  EXPECT_EQ(check.fromKernelFile(), 0);
  EXPECT_EQ(check.version().dwMajorVersion, 6u);
  EXPECT_EQ(check.version().dwMinorVersion, 1u);
  EXPECT_EQ(check.version().dwBuildNumber, 0u);
  EXPECT_EQ(check.version().release, L"6.1.0-18-amd64");

  system.kernelRelease = "7.0.0";
  EXPECT_EQ(&COSVersionCheck::Instance(), &check);
  EXPECT_EQ(COSVersionCheck::Instance().version().release, L"6.1.0-18-amd64");
}

}  // namespace
