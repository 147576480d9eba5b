#include "edition/edition.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/module.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sandbox.h"

namespace {

using vvr::testing::Wide;

// An installation in the sandbox: the library at <product>/VevovuRerera/VevovuRerera.so and
// whatever host executables a test puts into <product>.
class EditionTest : public ::testing::Test {
 protected:
  EditionTest() {
    sandbox_.WriteFile("product/VevovuRerera/VevovuRerera.so", "");
    previous_ = vvr::platform::SetThisModulePathForTesting(
        Wide(sandbox_.Path("product/VevovuRerera/VevovuRerera.so")));
  }
  // Runs before sandbox_ is destroyed, so the module path no longer points into the sandbox when
  // its folders go.
  ~EditionTest() override { vvr::platform::SetThisModulePathForTesting(previous_); }

  void InstallHost(const char* name, const char* folder = "product") {
    sandbox_.WriteFile(std::string(folder) + "/" + vvr::testing::HostFile(name), "host");
  }

  vvr::testing::Sandbox sandbox_;
  std::wstring previous_;
};

TEST_F(EditionTest, NothingIsDetectedWithoutAHostOrWithNegativeLevels) {
  EXPECT_EQ(DetectEdition(1), 0);
  EXPECT_EQ(GetProductCode(1), L"");
  EXPECT_EQ(GetModuleListUrl(1), L"");
  // The settings file name has a default even when no edition is found, unlike the values above.
  EXPECT_EQ(GetHostSettingsFileName(1), L"config.ini");

  InstallHost("KestrelDesk");
  EXPECT_EQ(DetectEdition(1), 3);
  EXPECT_EQ(DetectEdition(-1), 0);
  EXPECT_EQ(GetHostFolder(-1), L"");
  // Each getter is tried with both levels: the non-empty result at 1 shows that the empty one at
  // -1 comes from the level and not from a row without that value.
  for (auto getter : {&GetHostExecutableName, &GetProductCode, &GetDataFolderName, &GetRegistryKey,
                      &GetSingleInstanceMutexName, &GetMainWndClassName, &GetStubWndClassPrefix,
                      &GetVersionDetailUrl, &GetModuleListUrl, &GetStatisticsUrlTemplate}) {
    EXPECT_EQ(getter(-1), L"");
    EXPECT_NE(getter(1), L"");
  }
}

TEST_F(EditionTest, HostIsLookedForLevelsAboveTheLibraryFolder) {
  InstallHost("MerlinPlayer", "product/VevovuRerera");
  InstallHost("OspreyBrowser", ".");
  // Level 0 is the library's folder, 1 is "product" and 2 the sandbox root. Level 1 finds nothing
  // although both neighbours hold a host: only the exact level is searched.
  EXPECT_EQ(DetectEdition(0), 60);
  EXPECT_EQ(DetectEdition(1), 0);
  EXPECT_EQ(DetectEdition(2), 61);
  // The folder is worked out from the path alone, so it is returned even though no host is in it.
  EXPECT_EQ(GetHostFolder(1), Wide(sandbox_.Path("product")));
  EXPECT_EQ(DetectEdition(100), 0) << "running out of folders finds nothing";
}

TEST_F(EditionTest, LowerIdWinsAndTheAlternateNameIsEnough) {
  InstallHost("HarrierMailLite");
  EXPECT_EQ(DetectEdition(1), 62);
  EXPECT_EQ(GetProductCode(1), L"harrier");

  // Hosts pile up in the folder: 60 now beats 62, and below 3 beats both.
  InstallHost("MerlinPlayer");
  EXPECT_EQ(DetectEdition(1), 60);
  InstallHost("KestrelDesk");
  EXPECT_EQ(DetectEdition(1), 3);
}

TEST_F(EditionTest, DetectionIsNotCached) {
  InstallHost("KiteShot");
  EXPECT_EQ(DetectEdition(1), 64);
  std::filesystem::remove(sandbox_.Path("product/" + vvr::testing::HostFile("KiteShot")));
  EXPECT_EQ(DetectEdition(1), 0);
}

TEST_F(EditionTest, AMissingRowReadsEmptyWhileOtherRolesStay) {
  InstallHost("ShikraCalc");
  ASSERT_EQ(DetectEdition(1), 68);
  EXPECT_EQ(GetSingleInstanceMutexName(1), L"");
  EXPECT_EQ(GetMainWndClassName(1), L"");
  EXPECT_EQ(GetModuleListUrl(1), L"") << "an empty URL gets no suffix";
  EXPECT_EQ(GetStatisticsUrlTemplate(1), L"");
  EXPECT_EQ(GetProductCode(1), L"shikra");
  EXPECT_EQ(GetStubWndClassPrefix(1), L"ShikraVevovuRereraStubPrefixWndClassName_");
  EXPECT_EQ(GetVersionDetailUrl(1), L"http://127.0.0.1:47821/cfg/shikra_detail.php");
}

TEST_F(EditionTest, ModuleListUrlCarriesTheMinute) {
  vvr::testing::FakeClock clock;
  // Seconds and milliseconds are dropped, not rounded: 07:05:59.999 still gives 07:05, with single
  // digits padded by a zero.
  clock.SetNow({2024, 2, 3, 7, 5, 59, 999});
  InstallHost("HobbyMusic");
  EXPECT_EQ(GetModuleListUrl(1),
            L"http://127.0.0.1:47821/hobby/cfg_center/hobby_mod_list.js?t=2024020307:05");
}

TEST_F(EditionTest, PerEditionFilesAndFlags) {
  struct Case {
    const char* host;
    vvr::PidHive hive;
    bool dataLocal, settingsLocal;
    const wchar_t* settingsFile;
    const wchar_t* statFolder;
  } cases[] = {
      {"KestrelDesk", vvr::PidHive::kLocalMachine, false, false, L"config.ini", L"KestrelStat"},
      {"OspreyBrowser", vvr::PidHive::kCurrentUser, true, true, L"osprey.set", L""},
      {"HarrierMail", vvr::PidHive::kLocalMachine, false, true, L"harrier.set", L""},
      {"KiteShot", vvr::PidHive::kLocalMachine, false, false, L"family.set", L"MerlinShared"},
  };
  for (const Case& c : cases) {
    vvr::testing::Sandbox layout;
    layout.WriteFile("p/" + vvr::testing::HostFile(c.host), "");
    std::wstring previous =
        vvr::platform::SetThisModulePathForTesting(Wide(layout.Path("p/VevovuRerera/x.so")));
    EXPECT_EQ(GetPidHive(1), c.hive) << c.host;
    EXPECT_EQ(IsDataDirectoryInLocalAppData(1), c.dataLocal) << c.host;
    EXPECT_EQ(IsHostSettingsInLocalAppData(1), c.settingsLocal) << c.host;
    EXPECT_EQ(GetHostSettingsFileName(1), c.settingsFile) << c.host;
    EXPECT_EQ(GetStatisticsFolderName(1), c.statFolder) << c.host;
    vvr::platform::SetThisModulePathForTesting(previous);
  }
  EXPECT_EQ(GetOemExecutableName(L"falcon"), L"FalconPad" VVR_TEST_HOST_SUFFIX);
  EXPECT_EQ(GetOemExecutableName(L"Falcon"), L"") << "product codes compare exactly";
  EXPECT_EQ(GetOemExecutableName(L"kite"), L"");
}

// What detection and every reader of the rows rely on; a deployment file that breaks one of
// these would misdetect or leave a role without its value.
TEST(DeploymentTest, RowsAreWellFormed) {
  const vvr::Deployment& deployment = vvr::CurrentDeployment();
  ASSERT_FALSE(deployment.editions.empty());
  // Starting at 0 also demands positive ids, because 0 is the result for "no edition". The strict
  // comparison rules out duplicates as well.
  int previousId = 0;
  std::set<std::wstring> hosts;
  for (const vvr::EditionRow& row : deployment.editions) {
    EXPECT_GT(row.id, previousId) << "rows must be in ascending id";
    previousId = row.id;
    // Stops the test here, since building a string from a null pointer in the next check would be
    // undefined behaviour.
    ASSERT_NE(row.hostExe, nullptr) << row.id;
    EXPECT_TRUE(hosts.insert(row.hostExe).second) << "host names must differ";
    EXPECT_NE(row.productCode, nullptr) << row.id;
    EXPECT_NE(row.stubWndPrefix, nullptr) << row.id;
  }
  ASSERT_NE(deployment.reportKey, nullptr);
  EXPECT_EQ(std::wstring(deployment.reportKey).size(), 32u);
  ASSERT_NE(deployment.oemKey, nullptr);
  EXPECT_EQ(std::wstring(deployment.oemKey).size(), 36u);
  EXPECT_FALSE(deployment.acceptedSigners.empty());
}

}  // namespace
