// Loading the pending set from the registration file at start-up: which entries count, the
// section's size limit, and where the file is looked for.

#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "mainwnd/main_wnd.h"
#include "tests/mainwnd/service_fixture.h"

namespace vvr::testing {
namespace {

struct LoadCase {
  const char* name;
  std::string file;
  int result;
  std::set<std::wstring> pending;
};

void PrintTo(const LoadCase& load, std::ostream* out) {
  *out << load.name;
}

class LoadRegClientsTest : public ::testing::TestWithParam<LoadCase> {
 protected:
  EditionInstallation installation_{false};
  CMainWnd wnd_;
};

TEST_P(LoadRegClientsTest, LoadsTheIdsMarkedOne) {
  installation_.WriteRegistrationFile(GetParam().file);
  EXPECT_EQ(wnd_.LoadRegClients(), GetParam().result);
  EXPECT_EQ(wnd_.PendingIds(), GetParam().pending);
  EXPECT_EQ(wnd_.registration_file(), Wide(installation_.registration_file()));
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadRegClientsTest,
    ::testing::Values(
        LoadCase{"one_zero_and_no_value", "[VevovuRereraIDS]\na=1\nc=0\nd\n", 1, {L"a"}},
        LoadCase{
            "spaces_around", "[VevovuRereraIDS]\nx = 1 \ny=\t1\nz=01\nw=1 1\n", 1, {L"x", L"y"}},
        LoadCase{"ids_kept_whole",
                 "[VevovuRereraIDS]\n1001,1002=1\nAbc=1\nabc=1\n",
                 1,
                 {L"1001,1002", L"Abc", L"abc"}},
        LoadCase{"other_sections_ignored",
                 "[Other]\na=1\n[VevovuRereraIDS]\nb=1\n[More]\nc=1\n",
                 1,
                 {L"b"}},
        LoadCase{"section_name_without_case", "[vevovurereraids]\nb=1\n", 1, {L"b"}},
        LoadCase{"nothing_marked_one", "[VevovuRereraIDS]\na=0\nb=2\n", 1, {}},
        LoadCase{"empty_section", "[VevovuRereraIDS]\n", 0, {}},
        LoadCase{"no_section", "[Other]\na=1\n", 0, {}}, LoadCase{"empty_file", "", 0, {}}),
    [](const ::testing::TestParamInfo<LoadCase>& param) { return param.param.name; });

// A section is read into a buffer of at most 32768 characters, its entries NUL-terminated:
// one that needs more than 32765 is not loaded at all.
TEST(LoadRegClientsLimitTest, ASectionTooLargeLoadsNothing) {
  EditionInstallation installation(false);
  // Entries of 12 characters ("id" and 8 digits, "=1") take 13 with their NUL.
  auto section = [](int entries) {
    std::string text = "[VevovuRereraIDS]\n";
    char key[16];
    for (int i = 0; i < entries; ++i) {
      snprintf(key, sizeof(key), "id%08d", i);
      text += std::string(key) + "=1\n";
    }
    return text;
  };
  {
    installation.WriteRegistrationFile(section(2520));  // 32760 characters
    CMainWnd wnd;
    EXPECT_EQ(wnd.LoadRegClients(), 1);
    EXPECT_EQ(wnd.PendingIds().size(), 2520u);
  }
  {
    installation.WriteRegistrationFile(section(2521));  // 32773 characters
    CMainWnd wnd;
    EXPECT_EQ(wnd.LoadRegClients(), 0);
    EXPECT_TRUE(wnd.PendingIds().empty());
  }
}

TEST(LoadRegClientsFileTest, AMissingFileLeavesNothingPendingAndMakesTheFolder) {
  EditionInstallation installation(false);
  CMainWnd wnd;
  EXPECT_EQ(wnd.LoadRegClients(), 0);
  EXPECT_TRUE(wnd.PendingIds().empty());
  EXPECT_TRUE(std::filesystem::is_directory(installation.registration_file().parent_path()));
  EXPECT_FALSE(std::filesystem::exists(installation.registration_file()));
  EXPECT_EQ(wnd.registration_file(), Wide(installation.registration_file()));
}

TEST(LoadRegClientsFileTest, ASectionThatDoesNotLoadKeepsThePendingSet) {
  EditionInstallation installation(false);
  CMainWnd wnd;
  installation.WriteRegistrationFile("[VevovuRereraIDS]\na=1\n");
  EXPECT_EQ(wnd.LoadRegClients(), 1);
  installation.WriteRegistrationFile("[VevovuRereraIDS]\n");
  EXPECT_EQ(wnd.LoadRegClients(), 0);
  EXPECT_EQ(wnd.PendingIds(), std::set<std::wstring>{L"a"});
}

// Without an edition there is no data directory: nothing is loaded, and no file is looked for
// or made in the folder the process happens to run in.
TEST(LoadRegClientsFileTest, NoEditionNoFile) {
  Sandbox sandbox;
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(sandbox.root());
  sandbox.WriteFile("VevovuRerera/regclient.dat", "[VevovuRereraIDS]\na=1\n");
  CMainWnd wnd;
  EXPECT_EQ(wnd.LoadRegClients(), 0);
  EXPECT_TRUE(wnd.PendingIds().empty());
  EXPECT_TRUE(wnd.registration_file().empty());
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace vvr::testing
