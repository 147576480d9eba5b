// The host identity values and the host's per-user paths, on installations laid out in a
// sandbox: the library at <product>/VevovuRerera/VevovuRerera.so, host executables beside it.

#include "edition/identity.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "edition/edition.h"
#include "edition/oem_host_override.h"
#include "platform/module.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using vvr::platform::Hive;
using vvr::platform::RegistryKey;
using vvr::platform::RegSzBytes;
using vvr::testing::Wide;

constexpr char kLibrary[] = "product/VevovuRerera/VevovuRerera.so";

void SetValue(Hive hive, const std::wstring& key, const std::wstring& name, uint32_t type,
              const std::string& data) {
  std::unique_ptr<RegistryKey> opened;
  ASSERT_TRUE(RegistryKey::Open(hive, key, RegistryKey::Access::kCreate, &opened).ok());
  ASSERT_TRUE(opened->SetValue(name, type, data).ok());
}

// UTF-16LE bytes of `text` without a terminator.
std::string Utf16(std::wstring_view text) {
  return vvr::platform::WideToUtf16Le(text);
}

class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() {
    sandbox_.WriteFile(kLibrary, "");
    previous_ = vvr::platform::SetThisModulePathForTesting(Wide(sandbox_.Path(kLibrary)));
  }
  ~IdentityTest() override { vvr::platform::SetThisModulePathForTesting(previous_); }

  // Removes every host executable of the product folder.
  void ClearHosts() {
    for (const auto& entry : fs::directory_iterator(sandbox_.Path("product"))) {
      if (!entry.is_directory()) {
        fs::remove(entry.path());
      }
    }
  }

  // Makes `name` the only host executable of the product folder.
  void InstallOnlyHost(const std::string& name) {
    ClearHosts();
    sandbox_.WriteFile("product/" + vvr::testing::HostFile(name), "host");
  }

  // Puts a copy of a built binary at `relative`, replacing what was there.
  void CopyBinary(const char* from, const std::string& relative) {
    fs::path to = sandbox_.Path(relative);
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }

  vvr::testing::Sandbox sandbox_;
  std::wstring previous_;
};

TEST_F(IdentityTest, WithoutAnEditionEverythingIsEmpty) {
  // Values that would be found if an edition were detected.
  SetValue(Hive::kLocalMachine, L"Software\\Kestrel\\Desk", L"PID", vvr::platform::kRegSz,
           RegSzBytes(L"P-1"));
  SetValue(
      Hive::kLocalMachine,
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\KestrelDesk" VVR_TEST_HOST_SUFFIX,
      L"oem_f", vvr::platform::kRegSz, RegSzBytes(L"1"));
  const std::wstring url = L"http://127.0.0.1:47821/cfg/kestrel_detail.php";
  for (int levels : {1, -1}) {
    SCOPED_TRACE(levels);
    EXPECT_EQ(GetProductId(levels), L"");
    EXPECT_EQ(GetHostVersion(levels), L"");
    EXPECT_EQ(GetDataDirectory(levels), L"");
    EXPECT_EQ(GetHostSettingsFilePath(levels), L"");
    EXPECT_EQ(GetStatisticsSettingsFilePath(levels), L"");
    COemHostOverride oem;
    EXPECT_FALSE(oem.Init(levels));
    EXPECT_EQ(oem.Translate(L"vevovurerera_detail", url), url);
    // With a host in place only the negative levels still detect nothing.
    InstallOnlyHost("KestrelDesk");
  }
  EXPECT_TRUE(fs::is_empty(sandbox_.config())) << "no folder is made for no edition";
  EXPECT_TRUE(fs::is_empty(sandbox_.data()));
}

// The raw bytes of "PID" as an installer or a user may have left them, in the hive the
// edition reads: the machine hive insists on a NUL-terminated text, the user hive takes any
// bytes that fit with their terminator.
TEST_F(IdentityTest, ProductIdAcceptsOnlyWhatItsHiveAccepts) {
  using vvr::platform::kRegBinary;
  using vvr::platform::kRegDword;
  using vvr::platform::kRegExpandSz;
  using vvr::platform::kRegSz;
  const std::wstring chars129(129, L'p');
  const std::wstring chars130(130, L'p');
  const std::wstring chars259(259, L'm');
  // Each character outside the basic plane takes two UTF-16 units, and units are what fit. A
  // wide character of Windows is one such unit, so the character is repeated as a string.
  std::wstring pairs64;
  for (int i = 0; i < 64; ++i) {
    pairs64 += L"\U0001F600";
  }
  const std::wstring pairs65 = pairs64 + L"\U0001F600";
  struct Case {
    const char* what;
    const char* host;  // KestrelDesk reads the machine hive, MerlinPlayer the user's
    uint32_t type;
    std::string data;
    std::wstring expected;
  } cases[] = {
      {"machine: text", "KestrelDesk", kRegSz, RegSzBytes(L"P-123"), L"P-123"},
      {"machine: expandable, not expanded", "KestrelDesk", kRegExpandSz, RegSzBytes(L"%HOME%"),
       L"%HOME%"},
      {"machine: up to the first NUL", "KestrelDesk", kRegSz,
       RegSzBytes(std::wstring(L"AB\0CD", 5)), L"AB"},
      {"machine: a number", "KestrelDesk", kRegDword, std::string("\x31\0\0\0", 4), L""},
      {"machine: binary text", "KestrelDesk", kRegBinary, RegSzBytes(L"P-123"), L""},
      {"machine: no terminating NUL", "KestrelDesk", kRegSz, Utf16(L"P-123"), L""},
      {"machine: odd length", "KestrelDesk", kRegSz, RegSzBytes(L"P-123") + '\0', L""},
      {"machine: zero length", "KestrelDesk", kRegSz, "", L""},
      {"machine: 520 bytes", "KestrelDesk", kRegSz, RegSzBytes(chars259), chars259},
      {"machine: 522 bytes", "KestrelDesk", kRegSz, RegSzBytes(chars259 + L"m"), L""},
      {"user: text", "MerlinPlayer", kRegSz, RegSzBytes(L"U-9"), L"U-9"},
      {"user: 129 characters", "MerlinPlayer", kRegSz, RegSzBytes(chars129), chars129},
      {"user: 129 characters, no NUL", "MerlinPlayer", kRegSz, Utf16(chars129), chars129},
      {"user: 130 characters", "MerlinPlayer", kRegSz, RegSzBytes(chars130), L""},
      {"user: 130 characters, no NUL", "MerlinPlayer", kRegSz, Utf16(chars130), L""},
      {"user: 129 units in pairs and one, no NUL", "MerlinPlayer", kRegSz, Utf16(pairs64 + L"p"),
       pairs64 + L"p"},
      {"user: 130 units in pairs, no NUL", "MerlinPlayer", kRegSz, Utf16(pairs65), L""},
      {"user: short text in a long value", "MerlinPlayer", kRegSz,
       RegSzBytes(std::wstring(L"U\0", 2) + chars130), L""},
      {"user: the type is not checked", "MerlinPlayer", kRegDword, std::string("\x31\0\0\0", 4),
       L"1"},
      {"user: up to the first NUL", "MerlinPlayer", kRegBinary,
       RegSzBytes(std::wstring(L"AB\0CD", 5)), L"AB"},
      {"user: zero length", "MerlinPlayer", kRegSz, "", L""},
  };
  for (const Case& c : cases) {
    InstallOnlyHost(c.host);
    bool machine = std::string(c.host) == "KestrelDesk";
    SetValue(machine ? Hive::kLocalMachine : Hive::kCurrentUser,
             machine ? L"Software\\Kestrel\\Desk" : L"Software\\Merlin\\Player", L"PID", c.type,
             c.data);
    EXPECT_EQ(GetProductId(1), c.expected) << c.what;
  }
}

TEST_F(IdentityTest, ProductIdComesFromTheEditionsHive) {
  struct Case {
    const char* host;
    const wchar_t* key;
    bool user;
  } cases[] = {
      {"KestrelDesk", L"Software\\Kestrel\\Desk", false},
      {"MerlinPlayer", L"Software\\Merlin\\Player", true},
      {"OspreyBrowser", L"Software\\Osprey\\Browser", true},
      {"HarrierMail", L"Software\\Harrier\\Mail", false},
  };
  for (const Case& c : cases) {
    SetValue(Hive::kCurrentUser, c.key, L"PID", vvr::platform::kRegSz, RegSzBytes(L"from-user"));
    SetValue(Hive::kLocalMachine, c.key, L"PID", vvr::platform::kRegSz,
             RegSzBytes(L"from-machine"));
  }
  for (const Case& c : cases) {
    InstallOnlyHost(c.host);
    EXPECT_EQ(GetProductId(1), c.user ? L"from-user" : L"from-machine") << c.host;
  }
  // A missing key or value is no id, in either hive.
  ASSERT_TRUE(RegistryKey::Delete(Hive::kLocalMachine, L"Software\\Harrier").ok());
  EXPECT_EQ(GetProductId(1), L"");
  InstallOnlyHost("MerlinPlayer");
  std::unique_ptr<RegistryKey> key;
  ASSERT_TRUE(RegistryKey::Open(Hive::kCurrentUser, L"Software\\Merlin\\Player",
                                RegistryKey::Access::kCreate, &key)
                  .ok());
  ASSERT_TRUE(key->DeleteValue(L"PID").ok());
  EXPECT_EQ(GetProductId(1), L"");
}

TEST_F(IdentityTest, PerUserFoldersAreMadeWhereTheEditionKeepsThem) {
  struct Case {
    const char* host;
    const char* dataDir;       // relative to the sandbox's home
    const char* settingsFile;  // likewise
    const char* statFile;
  } cases[] = {
      {"KestrelDesk", ".config/Kestrel", ".config/Kestrel/config.ini",
       ".config/KestrelStat/stat.ini"},
      // Data and settings in Local Application Data, statistics still roaming.
      {"OspreyBrowser", ".local/share/Osprey", ".local/share/Osprey/osprey.set",
       ".config/Osprey/config.ini"},
      // Only the settings file is local.
      {"HarrierMail", ".config/Harrier", ".local/share/Harrier/harrier.set",
       ".config/Harrier/config.ini"},
      // The statistics pair of another product.
      {"KiteShot", ".config/Kite", ".config/Kite/family.set", ".config/MerlinShared/statistic.set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Missing parents are made too.
    fs::remove_all(sandbox_.config());
    fs::remove_all(sandbox_.data());
    InstallOnlyHost(c.host);
    const fs::path home = sandbox_.home();
    const std::string homeRelative = fs::relative(home, sandbox_.root()).string() + "/";
    const std::wstring dataDir = GetDataDirectory(1);
    EXPECT_EQ(dataDir, Wide(home / c.dataDir));
    EXPECT_TRUE(fs::is_directory(home / c.dataDir));
    fs::path marker = sandbox_.WriteFile(homeRelative + c.dataDir + "/cfg.json", "{}");
    EXPECT_EQ(GetDataDirectory(1), dataDir) << "an existing folder is taken as it is";
    EXPECT_EQ(vvr::testing::Sandbox::ReadFile(marker), "{}");

    EXPECT_EQ(GetHostSettingsFilePath(1), Wide(home / c.settingsFile));
    EXPECT_TRUE(fs::is_directory((home / c.settingsFile).parent_path()));
    EXPECT_FALSE(fs::exists(home / c.settingsFile)) << "the file itself is not made";

    EXPECT_EQ(GetStatisticsSettingsFilePath(1), Wide(home / c.statFile));
    EXPECT_TRUE(fs::is_directory((home / c.statFile).parent_path()));
    EXPECT_FALSE(fs::exists(home / c.statFile));
    EXPECT_EQ(GetStatisticsSettingsFilePath(1), Wide(home / c.statFile));
  }
}

TEST_F(IdentityTest, HostVersionFromTheHostOrItsAlternateName) {
  vvr::testing::FakeSystemInfo system;  // 64-bit: the numeric form of the version
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, const char*>> files;  // name, binary (null: plain file)
    std::wstring expected;
  } cases[] = {
      {"stamped host", {{"KestrelDesk", VVR_VERSION_FIXTURE_TEXT}}, L"7.8.9.10"},
      {"host without a version", {{"KestrelDesk", nullptr}}, L""},
      {"alternate name only", {{"HarrierMailLite", VVR_VERSION_FIXTURE_SHORT}}, L"3.4.0.0"},
      {"the main name wins when present",
       {{"HarrierMail", VVR_VERSION_FIXTURE_TEXT}, {"HarrierMailLite", VVR_VERSION_FIXTURE_SHORT}},
       L"7.8.9.10"},
      {"an unversioned main name is not passed over",
       {{"HarrierMail", VVR_VERSION_FIXTURE_UNSTAMPED},
        {"HarrierMailLite", VVR_VERSION_FIXTURE_SHORT}},
       L""},
  };
  for (const Case& c : cases) {
    ClearHosts();
    for (const auto& [name, binary] : c.files) {
      if (binary != nullptr) {
        CopyBinary(binary, "product/" + vvr::testing::HostFile(name));
      } else {
        sandbox_.WriteFile("product/" + vvr::testing::HostFile(name), "host");
      }
    }
    EXPECT_EQ(GetHostVersion(1), c.expected) << c.what;
  }
}

TEST_F(IdentityTest, ModuleVersionIsTheLibrarysOwn) {
  vvr::testing::FakeSystemInfo system;
  EXPECT_EQ(GetModuleVersion(), L"") << "an empty file has no version";
  CopyBinary(VVR_VERSION_FIXTURE_SHORT, kLibrary);
  EXPECT_EQ(GetModuleVersion(), L"3.4.0.0");
  vvr::platform::SetThisModulePathForTesting(Wide(sandbox_.Path("product/missing.so")));
  EXPECT_EQ(GetModuleVersion(), L"");
}

// The only test in this file that reaches the cached values: the cache lives as long as the
// process, and each test runs in a process of its own.
TEST_F(IdentityTest, CachedValuesAreComputedOnceByWhicheverThreadComesFirst) {
  vvr::testing::FakeSystemInfo system;
  CopyBinary(VVR_VERSION_FIXTURE_TEXT, "product/" + vvr::testing::HostFile("KestrelDesk"));
  CopyBinary(VVR_VERSION_FIXTURE_SHORT, kLibrary);
  SetValue(Hive::kLocalMachine, L"Software\\Kestrel\\Desk", L"PID", vvr::platform::kRegSz,
           RegSzBytes(L"P-first"));

  struct Seen {
    std::wstring app, appver, pid, modver, mid, mid2;
    bool operator==(const Seen&) const = default;
  };
  constexpr int kThreads = 16;
  std::vector<Seen> seen(kThreads);
  // Released at once by one event. Not a std::latch: the cross toolchain's C++ runtime (GCC 12
  // for Windows) was seen to leave a waiter of one behind for good.
  vvr::platform::Event start(vvr::platform::Event::ResetMode::kManual);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      vvr::platform::WaitForEvent(start, vvr::platform::kInfinite);
      seen[i] = {GetCachedApp(),    GetCachedAppVer(), GetCachedPid(),
                 GetCachedModVer(), GetCachedMid(),    GetCachedMid2()};
    });
  }
  start.Set();
  for (std::thread& thread : threads) {
    thread.join();
  }
  const Seen first = seen[0];
  EXPECT_EQ(first.app, L"kestrel");
  EXPECT_EQ(first.appver, L"7.8.9.10");
  EXPECT_EQ(first.pid, L"P-first");
  EXPECT_EQ(first.modver, L"3.4.0.0");
  EXPECT_EQ(first.mid.size(), 32u);
  EXPECT_EQ(first.mid2.size(), 44u);
  for (const Seen& other : seen) {
    EXPECT_TRUE(other == first);
  }
  const wchar_t* midBuffer = GetCachedMid();

  // Everything the values came from changes, and none of them follows.
  SetValue(Hive::kLocalMachine, L"Software\\Kestrel\\Desk", L"PID", vvr::platform::kRegSz,
           RegSzBytes(L"P-second"));
  CopyBinary(VVR_VERSION_FIXTURE_UNSTAMPED, kLibrary);
  RegistryKey::Delete(Hive::kLocalMachine, L"Software\\Vantor2");
  ASSERT_EQ(GetProductId(1), L"P-second");
  ASSERT_EQ(GetModuleVersion(), L"");
  fs::remove(sandbox_.Path("product/" + vvr::testing::HostFile("KestrelDesk")));
  ASSERT_EQ(GetProductCode(1), L"");
  const Seen later = {GetCachedApp(),    GetCachedAppVer(), GetCachedPid(),
                      GetCachedModVer(), GetCachedMid(),    GetCachedMid2()};
  EXPECT_TRUE(later == first);
  EXPECT_EQ(GetCachedMid(), midBuffer) << "the same buffer every time";
}

TEST(RandomBetweenTest, StaysBelowHighAndReachesLow) {
  constexpr int kLow = 60;
  constexpr int kHigh = 600;
  // The formula, against draws of the same generator state.
  for (uint32_t seed : {0u, 1u, 12345u, 0xFFFFFFFFu}) {
    vvr::platform::CrtSeed(seed);
    const int r = vvr::platform::CrtRand();
    vvr::platform::CrtSeed(seed);
    EXPECT_EQ(RandomBetween(kHigh, kLow), kLow + r * (kHigh - kLow) / 32768) << seed;
  }
  // Every draw from 0 to 32767 occurs many times over this run of the generator.
  vvr::platform::CrtSeed(1);
  int lowest = kHigh;
  int highest = kLow - 1;
  for (int i = 0; i < (1 << 21); ++i) {
    const int value = RandomBetween(kHigh, kLow);
    lowest = std::min(lowest, value);
    highest = std::max(highest, value);
  }
  EXPECT_EQ(lowest, kLow);
  EXPECT_EQ(highest, kHigh - 1);
}

}  // namespace
