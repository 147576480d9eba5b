// The OEM host override: its flag and enciphered entries as an installer writes them into the
// machine hive, and the host replacement in request URLs.

#include "edition/oem_host_override.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/blowfish.h"
#include "edition/deployment.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/sandbox.h"

namespace {

using vvr::platform::Hive;
using vvr::platform::kRegBinary;
using vvr::platform::kRegDword;
using vvr::platform::kRegExpandSz;
using vvr::platform::kRegSz;
using vvr::platform::RegistryKey;
using vvr::platform::RegSzBytes;
using vvr::testing::Wide;

constexpr wchar_t kAppKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\KestrelDesk" VVR_TEST_HOST_SUFFIX;
const std::wstring kConfigKey = std::wstring(kAppKey) + L"\\oemconfig";
constexpr wchar_t kDetailUrl[] = L"http://127.0.0.1:47821/cfg/kestrel_detail.php";
constexpr wchar_t kModuleListUrl[] =
    L"http://127.0.0.1:47821/kestrel/cfg_center/mod_list.js?t=2024020307:05";

// `plain` enciphered with the deployment's OEM key, as the installer stores it.
std::wstring Encipher(std::string_view plain) {
  std::string text;
  EXPECT_TRUE(BlowfishEncryptToBase64(
      plain, vvr::platform::WideToUtf8(vvr::CurrentDeployment().oemKey), text));
  return vvr::platform::Utf8ToWide(text);
}

// Takes type and raw bytes as given, so tests can store malformed values. A failed ASSERT only
// leaves this helper; the calling test carries on.
void SetValue(const std::wstring& key, const std::wstring& name, uint32_t type,
              const std::string& data) {
  std::unique_ptr<RegistryKey> opened;
  ASSERT_TRUE(
      RegistryKey::Open(Hive::kLocalMachine, key, RegistryKey::Access::kCreate, &opened).ok());
  ASSERT_TRUE(opened->SetValue(name, type, data).ok());
}

// An installation of the edition "kestrel", whose OEM keys live under "KestrelDesk".
class OemHostOverrideTest : public ::testing::Test {
 protected:
  OemHostOverrideTest() {
    sandbox_.WriteFile("product/" + vvr::testing::HostFile("KestrelDesk"), "host");
    previous_ = vvr::platform::SetThisModulePathForTesting(
        Wide(sandbox_.Path("product/VevovuRerera/VevovuRerera.so")));
  }
  ~OemHostOverrideTest() override { vvr::platform::SetThisModulePathForTesting(previous_); }

  static void SetFlag(uint32_t type, const std::string& data) {
    SetValue(kAppKey, L"oem_f", type, data);
  }
  static void AddEntry(std::string_view service, std::string_view host) {
    SetValue(kConfigKey, Encipher(service), kRegSz, RegSzBytes(Encipher(host)));
  }

  vvr::testing::Sandbox sandbox_;
  std::wstring previous_;
};

// The entry is stored once and stays valid, so the flag's type and bytes alone decide each case. A
// string type holding exactly 1 and its NUL is needed; a trailing space or the DWORD 1 leaves the
// override off.
TEST_F(OemHostOverrideTest, OnlyAFlagOfOneSwitchesItOn) {
  AddEntry("vevovurerera_detail", "cfg.example.test");
  const std::wstring translated = L"http://cfg.example.test:47821/cfg/kestrel_detail.php";
  struct Case {
    const char* what;
    uint32_t type;
    // Raw value bytes, NULs included. The number case passes the length 4 because a std::string
    // made from the bare literal would stop after one byte.
    std::string data;
    bool enabled;
  } cases[] = {
      {"1", kRegSz, RegSzBytes(L"1"), true},
      {"1 expandable", kRegExpandSz, RegSzBytes(L"1"), true},
      {"1 and a space", kRegSz, RegSzBytes(L"1 "), false},
      {"true", kRegSz, RegSzBytes(L"true"), false},
      {"0", kRegSz, RegSzBytes(L"0"), false},
      {"empty", kRegSz, "", false},
      {"1 without its NUL", kRegSz, vvr::platform::WideToUtf16Le(L"1"), false},
      {"the number 1", kRegDword, std::string("\1\0\0\0", 4), false},
      {"1 as binary", kRegBinary, RegSzBytes(L"1"), false},
  };
  for (const Case& c : cases) {
    SetFlag(c.type, c.data);
    COemHostOverride oem;
    EXPECT_TRUE(oem.Init(1)) << c.what << ": the edition has an OEM key either way";
    EXPECT_EQ(oem.enabled(), c.enabled) << c.what;
    EXPECT_EQ(oem.Translate(L"vevovurerera_detail", kDetailUrl),
              c.enabled ? translated : kDetailUrl)
        << c.what;
  }
}

TEST_F(OemHostOverrideTest, AMissingFlagOrEditionLeavesUrlsAlone) {
  AddEntry("vevovurerera_detail", "cfg.example.test");
  {
    COemHostOverride oem;
    EXPECT_TRUE(oem.Init(1));
    EXPECT_FALSE(oem.enabled());
    EXPECT_EQ(oem.Translate(L"vevovurerera_detail", kDetailUrl), kDetailUrl);
  }
  SetFlag(kRegSz, RegSzBytes(L"1"));
  {
    COemHostOverride never;
    EXPECT_EQ(never.Translate(L"vevovurerera_detail", kDetailUrl), kDetailUrl)
        << "a holder that never ran Init";
  }
  // An edition without an OEM executable: the KestrelDesk keys are not its own.
  std::filesystem::remove(sandbox_.Path("product/" + vvr::testing::HostFile("KestrelDesk")));
  sandbox_.WriteFile("product/" + vvr::testing::HostFile("MerlinPlayer"), "host");
  COemHostOverride oem;
  EXPECT_FALSE(oem.Init(1));
  EXPECT_EQ(oem.Translate(L"vevovurerera_detail", kDetailUrl), kDetailUrl);
}

// Each bad entry has a service name of its own, so wrongly accepting one would change that
// service's URL in the closing loop.
TEST_F(OemHostOverrideTest, EntriesThatAreNotEncipheredTextsAreSkipped) {
  SetFlag(kRegSz, RegSzBytes(L"1"));
  const std::wstring name = Encipher("vevovurerera_detail");
  const std::wstring host = Encipher("bad.example.test");
  // Each of these is skipped, whatever order they come in; a good entry follows them.
  SetValue(kConfigKey, name, kRegBinary, RegSzBytes(host));
  // Whole UTF-16 units but no closing NUL, which is enough to skip the entry. The next value has
  // its NUL and one byte more, so its length is odd.
  SetValue(kConfigKey, Encipher("vevovurerera_ver"), kRegSz, vvr::platform::WideToUtf16Le(host));
  SetValue(kConfigKey, Encipher("vevovurerera_a"), kRegSz, RegSzBytes(host) + '\0');
  SetValue(kConfigKey, Encipher("vevovurerera_b"), kRegSz, "");
  SetValue(kConfigKey, Encipher("vevovurerera_c"), kRegDword, std::string(4, '\0'));
  SetValue(kConfigKey, L"vevovurerera_d", kRegSz, RegSzBytes(host));  // the name in the clear
  SetValue(kConfigKey, Encipher("vevovurerera_e"), kRegSz, RegSzBytes(L"bad.example.test"));
  // Eight NULs fill one Blowfish block and encipher normally, but the text up to the first NUL is
  // empty. The next line does the same to the service name, which the loop asks for as L"".
  SetValue(kConfigKey, Encipher("vevovurerera_f"), kRegSz, RegSzBytes(Encipher(std::string(8, 0))));
  SetValue(kConfigKey, Encipher(std::string(8, 0)), kRegSz, RegSzBytes(host));
  AddEntry("vevovurerera_g", "good.example.test");

  COemHostOverride oem;
  ASSERT_TRUE(oem.Init(1));
  ASSERT_TRUE(oem.enabled());
  const std::wstring url = L"http://h.test/x";
  EXPECT_EQ(oem.Translate(L"vevovurerera_g", url), L"http://good.example.test/x");
  for (const wchar_t* service :
       {L"vevovurerera_detail", L"vevovurerera_ver", L"vevovurerera_a", L"vevovurerera_b",
        L"vevovurerera_c", L"vevovurerera_d", L"vevovurerera_e", L"vevovurerera_f", L""}) {
    EXPECT_EQ(oem.Translate(service, url), url) << vvr::platform::WideToUtf8(service);
  }
}

TEST_F(OemHostOverrideTest, ALaterEntryForTheSameServiceWins) {
  SetFlag(kRegSz, RegSzBytes(L"1"));
  // Two different enciphered names that both read "vevovurerera_ver" up to their first NUL.
  AddEntry("vevovurerera_ver", "first.example.test");
  // The length 17 keeps the NUL after the 16 characters, so the two names encipher differently.
  // Under one name the second write would replace the first and leave a single entry to read.
  AddEntry(std::string("vevovurerera_ver\0", 17), "second.example.test");
  COemHostOverride oem;
  ASSERT_TRUE(oem.Init(1));
  EXPECT_EQ(oem.Translate(L"vevovurerera_ver", L"http://h.test/"), L"http://second.example.test/");
}

// The entries enumerated before the long name count and those after it do not. The registry
// decides that order: the order of writing on Linux and on Windows, while Wine enumerates a
// key's values sorted by name. The long name is of '+', which sorts before every enciphered
// name, so that under Wine both entries follow it.
TEST_F(OemHostOverrideTest, ANameTooLongForTheReaderEndsTheEntries) {
  SetFlag(kRegSz, RegSzBytes(L"1"));
  AddEntry("vevovurerera_detail", "a.example.test");
  const std::wstring longName(4096, L'+');
  SetValue(kConfigKey, longName, kRegSz, RegSzBytes(Encipher("x")));
  AddEntry("vevovurerera_ver", "b.example.test");

  std::unique_ptr<RegistryKey> key;
  ASSERT_TRUE(
      RegistryKey::Open(Hive::kLocalMachine, kConfigKey, RegistryKey::Access::kRead, &key).ok());
  std::vector<std::wstring> order;
  std::wstring name;
  vvr::platform::RegValue value;
  for (uint32_t index = 0; key->EnumValue(index, &name, &value).ok(); ++index) {
    order.push_back(name);
  }
  const auto at = [&](const std::wstring& wanted) {
    return std::find(order.begin(), order.end(), wanted) - order.begin();
  };
  const auto cut = at(longName);
  ASSERT_LT(cut, static_cast<std::ptrdiff_t>(order.size()));
  ASSERT_LT(at(Encipher("vevovurerera_ver")), static_cast<std::ptrdiff_t>(order.size()));
  EXPECT_GT(at(Encipher("vevovurerera_ver")), cut) << "an entry is written after the long name";

  COemHostOverride oem;
  ASSERT_TRUE(oem.Init(1));
  const struct {
    const wchar_t* service;
    std::string plain;
    const wchar_t* replaced;
  } entries[] = {{L"vevovurerera_detail", "vevovurerera_detail", L"http://a.example.test/"},
                 {L"vevovurerera_ver", "vevovurerera_ver", L"http://b.example.test/"}};
  for (const auto& entry : entries) {
    const bool beforeTheCut = at(Encipher(entry.plain)) < cut;
    EXPECT_EQ(oem.Translate(entry.service, L"http://h.test/"),
              beforeTheCut ? entry.replaced : L"http://h.test/")
        << vvr::platform::WideToUtf8(entry.service);
  }
}

// A replacement with a port of its own moves the request to that port: the URL's own port, or
// none, gives way to it, while the host text elsewhere in the URL changes as usual.
TEST_F(OemHostOverrideTest, AReplacementWithAPortReplacesThePortToo) {
  SetFlag(kRegSz, RegSzBytes(L"1"));
  AddEntry("vevovurerera_detail", "127.0.0.9:41234");
  COemHostOverride oem;
  ASSERT_TRUE(oem.Init(1));
  struct Case {
    const wchar_t* url;
    const wchar_t* expected;
  } cases[] = {
      {kDetailUrl, L"http://127.0.0.9:41234/cfg/kestrel_detail.php"},
      {L"http://h.test/x?back=h.test", L"http://127.0.0.9:41234/x?back=127.0.0.9"},
      {L"http://h.test:8080", L"http://127.0.0.9:41234"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oem.Translate(L"vevovurerera_detail", c.url), c.expected)
        << vvr::platform::WideToUtf8(c.url);
  }
}

TEST_F(OemHostOverrideTest, TranslateReplacesTheHostText) {
  SetFlag(kRegSz, RegSzBytes(L"1"));
  AddEntry("vevovurerera_detail", "detail.example.test");
  AddEntry("vevovurerera_ver", "cdn.example.test");
  COemHostOverride oem;
  ASSERT_TRUE(oem.Init(1));
  struct Case {
    const wchar_t* service;
    const wchar_t* url;
    const wchar_t* expected;
  } cases[] = {
      // Both services, each with its own host; the port stays.
      {L"vevovurerera_detail", kDetailUrl,
       L"http://detail.example.test:47821/cfg/kestrel_detail.php"},
      {L"vevovurerera_ver", kModuleListUrl,
       L"http://cdn.example.test:47821/kestrel/cfg_center/mod_list.js?t=2024020307:05"},
      {L"vevovurerera_ver", L"https://mirror.test/mod_list.js",
       L"https://cdn.example.test/mod_list.js"},
      {L"vevovurerera_ver", L"http://mirror.test", L"http://cdn.example.test"},
      // Every occurrence, anywhere in the URL, as plain text.
      {L"vevovurerera_ver", L"http://h.test/h.test?back=http://h.test&x=h.tester",
       L"http://cdn.example.test/cdn.example.test?back=http://"
       L"cdn.example.test&x=cdn.example.tester"},
      // No host to take.
      {L"vevovurerera_ver", L"mirror.test/mod_list.js", L"mirror.test/mod_list.js"},
      {L"vevovurerera_ver", L"://mirror.test/mod_list.js", L"://mirror.test/mod_list.js"},
      {L"vevovurerera_ver", L"http:///mod_list.js", L"http:///mod_list.js"},
      {L"vevovurerera_ver", L"", L""},
      // A colon that starts the host is part of it.
      {L"vevovurerera_ver", L"http://:80/x", L"http://cdn.example.test/x"},
      // Services compare exactly.
      {L"vevovurerera_other", kDetailUrl, kDetailUrl},
      {L"Vevovurerera_ver", kModuleListUrl, kModuleListUrl},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oem.Translate(c.service, c.url), c.expected) << vvr::platform::WideToUtf8(c.url);
  }
}

// Text in the clear and empty input both give an empty string, so the result alone does not tell a
// failure from an empty text.
TEST(DecryptOemTextTest, ReadsWhatTheInstallerWrote) {
  EXPECT_EQ(DecryptOemText(Encipher("cfg.example.test")), L"cfg.example.test");
  // The bytes c3 a9 are one character in UTF-8; widening them one by one would give two.
  EXPECT_EQ(DecryptOemText(Encipher("h\xc3\xa9te.test")), L"h\u00e9te.test") << "UTF-8 text";
  EXPECT_EQ(DecryptOemText(L"cfg.example.test"), L"");
  EXPECT_EQ(DecryptOemText(L""), L"");
}

}  // namespace
