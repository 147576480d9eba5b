// The registry store against real database files in the test's sandbox.

#include "platform/registry.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/sandbox.h"

namespace vvr::platform {

// Failure kinds by name in the messages of failed checks. Internal to this file, and found
// by argument-dependent lookup.
static void PrintTo(ErrorKind kind, std::ostream* out) {
  // The table is indexed by the numeric value of the kind, so its order has to follow the order of
  // ErrorKind's enumerators. A kind inserted in the middle there would shift the names of all that
  // come after it here.
  static const char* const kNames[] = {
      "kOk",           "kNotFound", "kAccessDenied", "kAlreadyExists", "kBusy",
      "kInvalidInput", "kTooLarge", "kTimedOut",     "kIoError",       "kUnsupported"};
  // A value outside the table prints as the fallback text instead of reading past the end. That
  // covers a negative value too, which becomes a huge number in the cast.
  size_t index = static_cast<size_t>(kind);
  *out << (index < std::size(kNames) ? kNames[index] : "ErrorKind(?)");
}

static void PrintTo(Hive hive, std::ostream* out) {
  *out << (hive == Hive::kCurrentUser ? "kCurrentUser" : "kLocalMachine");
}

namespace {

namespace fs = std::filesystem;
using Access = RegistryKey::Access;
using vvr::testing::ChildProcess;
using vvr::testing::RunningAsRoot;
using vvr::testing::Sandbox;
using vvr::testing::SandboxTest;

constexpr Hive kUser = Hive::kCurrentUser;
constexpr Hive kMachine = Hive::kLocalMachine;

// A failed open is recorded with EXPECT, which does not end the test, and comes back as null. A
// caller that goes on to use the key therefore checks the pointer itself, since ASSERT in a helper
// would only leave the helper.
std::unique_ptr<RegistryKey> OpenKey(Hive hive, std::wstring_view path, Access access) {
  std::unique_ptr<RegistryKey> key;
  Status status = RegistryKey::Open(hive, path, access, &key);
  EXPECT_TRUE(status.ok()) << status.message();
  // Status and pointer must agree both ways: success without a key fails here, and so does an
  // error that still hands out a key.
  EXPECT_EQ(status.ok(), key != nullptr);
  return key;
}

// Opens a key that exists as well as making a new one, along with any parents it lacks: tests pass
// paths several levels deep to a hive that has no file yet.
std::unique_ptr<RegistryKey> CreateKey(Hive hive, std::wstring_view path) {
  return OpenKey(hive, path, Access::kCreate);
}

std::unique_ptr<RegistryKey> ReadKey(Hive hive, std::wstring_view path) {
  return OpenKey(hive, path, Access::kRead);
}

// The kind of failure of opening a key, checking that a failed open hands out no key.
ErrorKind OpenKind(Hive hive, std::wstring_view path, Access access) {
  // Owned locally, so a key that does open is closed again on return and only the kind of the
  // result gets out.
  std::unique_ptr<RegistryKey> key;
  Status status = RegistryKey::Open(hive, path, access, &key);
  EXPECT_EQ(status.ok(), key != nullptr);
  return status.kind();
}

void Set(RegistryKey& key, std::wstring_view name, uint32_t type, std::string_view data) {
  Status status = key.SetValue(name, type, data);
  EXPECT_TRUE(status.ok()) << status.message();
}

// One enumerated value in a form that can be compared and printed, so that a test can state the
// whole expected content of a key, order included, as a single vector.
struct NamedValue {
  std::wstring name;
  uint32_t type = kRegNone;
  std::string data;

  // The name is compared exactly, case included, although the store looks names up without regard
  // to case. This is what lets a test notice that the stored spelling has changed.
  bool operator==(const NamedValue& other) const {
    return name == other.name && type == other.type && data == other.data;
  }
};

// Shows the data by its size alone, because it is raw bytes and one of the values written here is
// 1 MiB long.
void PrintTo(const NamedValue& value, std::ostream* out) {
  *out << "{\"" << WideToUtf8(value.name) << "\", type " << value.type << ", " << value.data.size()
       << " bytes}";
}

// Every value of the key, in enumeration order.
std::vector<NamedValue> AllValues(RegistryKey& key) {
  std::vector<NamedValue> values;
  // There is no count to ask for: the index rises from 0 until the store refuses one, and the
  // first refusal ends the list.
  for (uint32_t index = 0;; ++index) {
    NamedValue value;
    RegValue data;
    Status status = key.EnumValue(index, &value.name, &data);
    if (!status.ok()) {
      // Running past the last value is reported as kNotFound. Any other kind is a real error and
      // fails the test, though the values read so far are still returned.
      EXPECT_EQ(status.kind(), ErrorKind::kNotFound) << status.message();
      return values;
    }
    value.type = data.type;
    value.data = std::move(data.data);
    values.push_back(std::move(value));
  }
}

// The names of the direct children only, each a single component without its path, in the order
// the store gives them. The end is found as in AllValues: the first index that is refused, which
// has to be kNotFound.
std::vector<std::wstring> AllSubKeys(RegistryKey& key) {
  std::vector<std::wstring> names;
  for (uint32_t index = 0;; ++index) {
    std::wstring name;
    Status status = key.EnumSubKey(index, &name);
    if (!status.ok()) {
      EXPECT_EQ(status.kind(), ErrorKind::kNotFound) << status.message();
      return names;
    }
    names.push_back(std::move(name));
  }
}

// The user's hive sits in a subfolder of the configuration folder, while the machine's folder
// holds its hive directly. A test that asks whether the store made the user's folder relies on
// this difference.
fs::path HiveFolder(const Sandbox& sandbox, Hive hive) {
  return hive == kUser ? sandbox.config() / "vevovurerera" : sandbox.machine();
}

fs::path HiveFile(const Sandbox& sandbox, Hive hive) {
  return HiveFolder(sandbox, hive) / "registry.db";
}

// Lays the number out least significant byte first, whatever the byte order of the processor:
// 0x12345678 becomes 78 56 34 12.
std::string Dword(uint32_t value) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return bytes;
}

// A linear congruential generator that wraps at 32 bits, so the same size and seed give the same
// bytes on every run. With seed 0 the first state is 1013904223, whose top byte is 0x3c.
std::string PseudoRandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly; the lowest
    // one merely alternates.
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

TEST(RegSzBytesTest, IsUtf16LeWithOneTerminator) {
  struct Case {
    const wchar_t* text;
    // The expected bytes are built with an explicit length, since they contain zero bytes at which
    // a conversion from a plain literal would stop.
    std::string bytes;
  };
  // For the last case, U+1F600 minus 0x10000 is 0xF600. Its upper bits give 0xD800 + 0x3D = 0xD83D
  // and its lower ten give 0xDC00 + 0x200 = 0xDE00, each then stored low byte first.
  const Case cases[] = {
      {L"", std::string(2, '\0')},
      {L"ab", std::string("a\0b\0\0\0", 6)},
      {L"\u00e9\u4e2d", std::string("\xe9\0\x2d\x4e\0\0", 6)},
      {L"\U0001F600", std::string("\x3d\xd8\x00\xde\0\0", 6)},  // a surrogate pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RegSzBytes(c.text), c.bytes) << WideToUtf8(c.text);
  }
}

// Tests of this fixture run once for each hive, with GetParam() telling which. They hold what both
// hives promise, and where the two differ, as in file modes, the expected value is chosen from the
// parameter.
class RegistryHiveTest : public SandboxTest, public ::testing::WithParamInterface<Hive> {};

INSTANTIATE_TEST_SUITE_P(BothHives, RegistryHiveTest, ::testing::Values(kUser, kMachine),
                         [](const ::testing::TestParamInfo<Hive>& param) {
                           // This becomes part of the test's name, where googletest accepts only
                           // letters, digits and underscores.
                           return param.param == kUser ? "CurrentUser" : "LocalMachine";
                         });

TEST_P(RegistryHiveTest, ValuesKeepTheirTypeAndExactBytes) {
  // Several entries are deliberately not well formed for their type: text without a terminator,
  // text of three bytes, text of no bytes, a type number with no name. The store has to treat data
  // as opaque bytes and the type as a plain number, without repairing either. The empty name is
  // the key's default value.
  const std::vector<NamedValue> values = {
      {L"", kRegSz, RegSzBytes(L"the default value")},
      {L"Terminated", kRegSz, RegSzBytes(L"text")},
      {L"Unterminated", kRegSz, WideToUtf16Le(L"text")},
      {L"OddLength", kRegSz, std::string("t\0e", 3)},
      {L"EmptyText", kRegSz, ""},
      {L"Expandable", kRegExpandSz, RegSzBytes(L"%HOME%\\cache")},
      {L"Multi", kRegMultiSz, RegSzBytes(L"a") + RegSzBytes(L"b") + std::string(2, '\0')},
      {L"Binary", kRegBinary, std::string("\0\xff\x01\x80\0", 5)},
      {L"Dword", kRegDword, Dword(0x12345678)},
      {L"Qword", kRegQword, std::string(8, '\xff')},
      {L"None", kRegNone, ""},
      {L"UnknownType", 0xFFFFFFFFu, "x"},
      {L"\u540d\u524d \u00fc", kRegSz, RegSzBytes(L"\u503c")},
      {L"Large", kRegBinary, PseudoRandomBytes(1 << 20, 7)},
  };
  // The hive file's mode must not depend on the umask.
  mode_t savedMask = umask(077);
  {
    // The writing handle lives only in this block. It is closed before the values are read through
    // a second one and before the file itself is examined.
    auto key = CreateKey(GetParam(), L"Software\\RoundTrip");
    ASSERT_TRUE(key);
    for (const NamedValue& value : values) {
      Set(*key, value.name, value.type, value.data);
    }
    // Read back first through the handle that wrote them, so that a failure here can be told from
    // one that shows only after reopening.
    for (const NamedValue& value : values) {
      RegValue got;
      ASSERT_TRUE(key->QueryValue(value.name, &got).ok()) << WideToUtf8(value.name);
      EXPECT_EQ(got.type, value.type) << WideToUtf8(value.name);
      EXPECT_EQ(got.data, value.data) << WideToUtf8(value.name);
    }
  }
  umask(savedMask);

  // Another connection, opened for reading, finds them all, in the order they were written.
  auto key = ReadKey(GetParam(), L"Software\\RoundTrip");
  ASSERT_TRUE(key);
  EXPECT_EQ(AllValues(*key), values);

  fs::path file = HiveFile(sandbox_, GetParam());
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
  // The machine hive is the telling case: under the umask of 077 set above, a file created with
  // 0644 would end up as 0600, so the store has to set the mode explicitly.
  EXPECT_EQ(info.st_mode & 0777, GetParam() == kUser ? 0600u : 0644u);
  // SQLite's rollback journal belongs to a transaction in progress. One left behind would mean
  // that a write was not finished.
  EXPECT_FALSE(fs::exists(file.string() + "-journal"));
}

TEST_P(RegistryHiveTest, TheFoldersAHiveWriteMakesHaveTheHivesModeWhateverTheUmask) {
  // Folders of the hive that do not exist yet, two levels deep.
  const fs::path base = sandbox_.Path("fresh/levels");
  setenv(GetParam() == kUser ? "XDG_CONFIG_HOME" : "VEVOVURERERA_MACHINE_DIR", base.c_str(), 1);
  // Each umask works against the result wanted. With 0, a folder made with the usual 0777 would
  // stay open to everybody instead of 0700; with 077, one made with 0755 would shrink to 0700.
  mode_t savedMask = umask(GetParam() == kUser ? 0 : 077);
  { Set(*CreateKey(GetParam(), L"Software\\Made"), L"v", kRegDword, Dword(1)); }
  umask(savedMask);

  // The user's settings are the user's alone; the machine's are read by every user's service.
  const mode_t expected = GetParam() == kUser ? 0700 : 0755;
  // Each folder that was missing is checked, not just the innermost, because parents made along
  // the way could easily keep a default mode. The user's hive adds its own subfolder as a third
  // level.
  std::vector<fs::path> levels = {sandbox_.Path("fresh"), base};
  if (GetParam() == kUser) {
    levels.push_back(base / "vevovurerera");
  }
  for (const fs::path& level : levels) {
    struct stat info;
    ASSERT_EQ(stat(level.c_str(), &info), 0) << level;
    EXPECT_EQ(info.st_mode & 0777, expected) << level;
    EXPECT_EQ(info.st_uid, geteuid()) << level;
  }
}

TEST_P(RegistryHiveTest, TheHiveIsFoundAgainAtEachOpen) {
  Set(*CreateKey(GetParam(), L"Software\\Moved"), L"v", kRegDword, Dword(1));

  // The hive's folder comes from the environment, read again at each open.
  fs::path elsewhere = sandbox_.Path("elsewhere");
  fs::create_directories(elsewhere);
  const char* variable = GetParam() == kUser ? "XDG_CONFIG_HOME" : "VEVOVURERERA_MACHINE_DIR";
  // Copied into a string, because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  std::string saved = getenv(variable);
  setenv(variable, elsewhere.c_str(), 1);
  // Not found, although the key was written a moment ago: neither the earlier folder nor an
  // earlier connection may be remembered.
  EXPECT_EQ(OpenKind(GetParam(), L"Software\\Moved", Access::kRead), ErrorKind::kNotFound);
  setenv(variable, saved.c_str(), 1);
  EXPECT_TRUE(ReadKey(GetParam(), L"Software\\Moved"));
  // The failed read in the other folder must not have left a hive file there.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

class RegistryTest : public SandboxTest {};

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheWritersSpelling) {
  auto key = CreateKey(kUser, L"Software\\Vendor\\Product");
  ASSERT_TRUE(key);
  Set(*key, L"MyValue", kRegSz, RegSzBytes(L"first"));

  // The last spelling also has a backslash at each end. Those are accepted and ignored, whereas an
  // empty component inside a path is refused.
  for (const wchar_t* spelling : {L"SOFTWARE\\VENDOR\\PRODUCT", L"software\\vendor\\product",
                                  L"\\Software\\vendor\\Product\\"}) {
    auto again = ReadKey(kUser, spelling);
    ASSERT_TRUE(again) << WideToUtf8(spelling);
    RegValue value;
    ASSERT_TRUE(again->QueryValue(L"MYVALUE", &value).ok());
    EXPECT_EQ(value.data, RegSzBytes(L"first"));
  }

  // Written under another spelling, the value is replaced and keeps its first name.
  Set(*key, L"myvalue", kRegDword, Dword(2));
  EXPECT_EQ(AllValues(*key), (std::vector<NamedValue>{{L"MyValue", kRegDword, Dword(2)}}));

  // Creating a key under another spelling opens the existing one.
  ASSERT_TRUE(CreateKey(kUser, L"software\\VENDOR\\Other"));
  // A single child shows that the other spelling led to the existing Vendor key; a second entry
  // here would mean that a duplicate had been made.
  EXPECT_EQ(AllSubKeys(*ReadKey(kUser, L"Software")), std::vector<std::wstring>{L"Vendor"});
  EXPECT_EQ(AllSubKeys(*ReadKey(kUser, L"Software\\Vendor")),
            (std::vector<std::wstring>{L"Product", L"Other"}));

  // Case is folded for ASCII letters only: these are two names.
  Set(*key, L"\u00c4", kRegDword, Dword(3));
  Set(*key, L"\u00e4", kRegDword, Dword(4));
  // Three values: MyValue, which was replaced rather than added to, and the two umlauts.
  EXPECT_EQ(AllValues(*key).size(), 3u);
}

TEST_F(RegistryTest, EnumerationFollowsCreationAndAReplacedValueKeepsItsPlace) {
  auto key = CreateKey(kUser, L"Software\\Order");
  ASSERT_TRUE(key);
  Set(*key, L"zeta", kRegDword, Dword(1));
  Set(*key, L"alpha", kRegDword, Dword(2));
  Set(*key, L"mid", kRegDword, Dword(3));
  // Replacing changes both type and data, yet the value has to stay in second place, where it was
  // first created.
  Set(*key, L"alpha", kRegSz, RegSzBytes(L"replaced"));
  EXPECT_EQ(AllValues(*key), (std::vector<NamedValue>{{L"zeta", kRegDword, Dword(1)},
                                                      {L"alpha", kRegSz, RegSzBytes(L"replaced")},
                                                      {L"mid", kRegDword, Dword(3)}}));
  // Deleted and written again, it is a new value and comes last.
  ASSERT_TRUE(key->DeleteValue(L"ALPHA").ok());
  Set(*key, L"alpha", kRegDword, Dword(4));
  EXPECT_EQ(AllValues(*key), (std::vector<NamedValue>{{L"zeta", kRegDword, Dword(1)},
                                                      {L"mid", kRegDword, Dword(3)},
                                                      {L"alpha", kRegDword, Dword(4)}}));

  // Neither alphabetical nor reverse alphabetical, so that a store which sorts subkeys in either
  // direction would be caught.
  for (const wchar_t* name : {L"z", L"a", L"m"}) {
    ASSERT_TRUE(CreateKey(kUser, std::wstring(L"Software\\Order\\") + name));
  }
  EXPECT_EQ(AllSubKeys(*key), (std::vector<std::wstring>{L"z", L"a", L"m"}));
  ASSERT_TRUE(RegistryKey::Delete(kUser, L"Software\\Order\\a").ok());
  ASSERT_TRUE(CreateKey(kUser, L"Software\\Order\\a"));
  // The deleted key gives up its place: z, a, m without a is z, m, and the new a goes to the end.
  EXPECT_EQ(AllSubKeys(*key), (std::vector<std::wstring>{L"z", L"m", L"a"}));
}

TEST_F(RegistryTest, MissingThingsAreNotFoundAndReadingCreatesNothing) {
  // The machine hive exists, the user's does not.
  auto key = CreateKey(kMachine, L"Software\\Present");
  ASSERT_TRUE(key);
  Set(*key, L"value", kRegDword, Dword(1));
  // With this child and the one value above, the key has exactly one of each. Index 1 is therefore
  // the first one past the end in the enumeration cases below.
  ASSERT_TRUE(CreateKey(kMachine, L"Software\\Present\\Child"));

  struct Case {
    const char* what;
    std::function<Status()> action;
  };
  // Shared by the cases as a place for output; what it holds afterwards is not examined, as each
  // call is expected to fail.
  RegValue value;
  std::wstring name;
  const Case cases[] = {
      {"a key of a hive without a file",
       [&] {
         std::unique_ptr<RegistryKey> out;
         return RegistryKey::Open(kUser, L"Software\\Present", Access::kRead, &out);
       }},
      {"the root of a hive without a file",
       [&] {
         std::unique_ptr<RegistryKey> out;
         return RegistryKey::Open(kUser, L"", Access::kRead, &out);
       }},
      {"deleting in a hive without a file", [&] { return RegistryKey::Delete(kUser, L"A"); }},
      {"a missing key",
       [&] {
         std::unique_ptr<RegistryKey> out;
         return RegistryKey::Open(kMachine, L"Software\\Absent", Access::kRead, &out);
       }},
      {"a key below a missing key",
       [&] {
         std::unique_ptr<RegistryKey> out;
         return RegistryKey::Open(kMachine, L"Absent\\Child", Access::kRead, &out);
       }},
      {"deleting a missing key",
       [&] { return RegistryKey::Delete(kMachine, L"Software\\Absent"); }},
      {"a missing value", [&] { return key->QueryValue(L"absent", &value); }},
      {"the missing default value", [&] { return key->QueryValue(L"", &value); }},
      {"deleting a missing value", [&] { return key->DeleteValue(L"absent"); }},
      {"a value past the last", [&] { return key->EnumValue(1, &name, &value); }},
      {"a subkey past the last", [&] { return key->EnumSubKey(1, &name); }},
  };
  for (const Case& c : cases) {
    Status status = c.action();
    EXPECT_EQ(status.kind(), ErrorKind::kNotFound) << c.what << ": " << status.message();
  }
  // Checked after all the cases, so it covers the attempted delete as well as the reads: neither
  // may create even the folder of a hive that has no file.
  EXPECT_FALSE(fs::exists(HiveFolder(sandbox_, kUser)));
}

TEST_F(RegistryTest, DeletingAKeyRemovesItsWholeSubtree) {
  Set(*CreateKey(kUser, L"Software\\App\\Sub\\Deep"), L"deep", kRegDword, Dword(1));
  Set(*CreateKey(kUser, L"Software\\App\\Keep"), L"keep", kRegDword, Dword(2));
  // Lies outside the deleted subtree, as does App\Keep. Each has one value of its own, so a delete
  // that removes too much shows up in the counts below.
  Set(*CreateKey(kUser, L"Software\\AppOther"), L"other", kRegDword, Dword(3));
  // Kept open across the delete, to see what becomes of a handle whose key disappears under it.
  auto sub = CreateKey(kUser, L"Software\\App\\Sub");
  ASSERT_TRUE(sub);
  Set(*sub, L"sub", kRegDword, Dword(4));

  // Spelled differently from the way the keys were created: deletion, too, has to find its key
  // without regard to case.
  ASSERT_TRUE(RegistryKey::Delete(kUser, L"SOFTWARE\\app\\SUB").ok());

  EXPECT_EQ(OpenKind(kUser, L"Software\\App\\Sub", Access::kRead), ErrorKind::kNotFound);
  EXPECT_EQ(OpenKind(kUser, L"Software\\App\\Sub\\Deep", Access::kRead), ErrorKind::kNotFound);
  EXPECT_EQ(AllSubKeys(*ReadKey(kUser, L"Software\\App")), std::vector<std::wstring>{L"Keep"});
  EXPECT_EQ(AllValues(*ReadKey(kUser, L"Software\\App\\Keep")).size(), 1u);
  EXPECT_EQ(AllValues(*ReadKey(kUser, L"Software\\AppOther")).size(), 1u);

  // A handle still open on the deleted key finds nothing and cannot bring values back.
  RegValue value;
  std::wstring name;
  EXPECT_EQ(sub->QueryValue(L"sub", &value).kind(), ErrorKind::kNotFound);
  EXPECT_EQ(sub->SetValue(L"again", kRegDword, Dword(5)).kind(), ErrorKind::kNotFound);
  EXPECT_EQ(sub->EnumSubKey(0, &name).kind(), ErrorKind::kNotFound);

  // Created again, the key starts empty, and the stale handle still does not reach it.
  auto fresh = CreateKey(kUser, L"Software\\App\\Sub");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(AllValues(*fresh).empty());
  EXPECT_TRUE(AllSubKeys(*fresh).empty());
  // A handle belongs to the key it was opened on, not to the path. If it looked the path up again,
  // this write would land in the new key.
  EXPECT_EQ(sub->SetValue(L"again", kRegDword, Dword(5)).kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(AllValues(*fresh).empty());
}

TEST_F(RegistryTest, NamesOutsideTheRegistrysLimitsAreRefused) {
  auto key = CreateKey(kUser, L"Software\\Limits");
  ASSERT_TRUE(key);
  // Gives back only the status; a key that was created is closed at once.
  auto create = [](std::wstring path) {
    std::unique_ptr<RegistryKey> out;
    return RegistryKey::Open(kUser, path, Access::kCreate, &out);
  };
  struct Case {
    const char* what;
    std::function<Status()> action;
    ErrorKind expected;
  };
  // The length limits come in pairs, one character over and exactly at the limit: 256 and 255 for
  // a component, 16384 and 16383 for a value name. The accepted half shows that the other is
  // refused for its length and not for something else. Names with a NUL are given an explicit
  // length, or they would be cut off at it.
  const Case cases[] = {
      {"an empty component", [&] { return create(L"Software\\\\Limits"); },
       ErrorKind::kInvalidInput},
      {"a NUL in a component", [&] { return create(std::wstring(L"Soft\0ware", 9)); },
       ErrorKind::kInvalidInput},
      {"a component of 256 characters",
       [&] { return create(L"Software\\" + std::wstring(256, L'k')); }, ErrorKind::kInvalidInput},
      {"a component of 255 characters",
       [&] { return create(L"Software\\" + std::wstring(255, L'k')); }, ErrorKind::kOk},
      {"deleting the root", [&] { return RegistryKey::Delete(kUser, L"\\"); },
       ErrorKind::kInvalidInput},
      {"a NUL in a value name",
       [&] { return key->SetValue(std::wstring(L"a\0b", 3), kRegDword, Dword(1)); },
       ErrorKind::kInvalidInput},
      {"a value name of 16384 characters",
       [&] { return key->SetValue(std::wstring(16384, L'v'), kRegDword, Dword(1)); },
       ErrorKind::kInvalidInput},
      {"a value name of 16383 characters",
       [&] { return key->SetValue(std::wstring(16383, L'v'), kRegDword, Dword(1)); },
       ErrorKind::kOk},
  };
  for (const Case& c : cases) {
    Status status = c.action();
    EXPECT_EQ(status.kind(), c.expected) << c.what << ": " << status.message();
  }
}

TEST_F(RegistryTest, AKeyOpenedForReadingRefusesChanges) {
  Set(*CreateKey(kUser, L"Software\\Locked"), L"v", kRegDword, Dword(1));
  auto key = ReadKey(kUser, L"Software\\Locked");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->SetValue(L"v", kRegDword, Dword(2)).kind(), ErrorKind::kAccessDenied);
  // A new name is tried as well as an existing one, as adding and replacing could be guarded
  // separately.
  EXPECT_EQ(key->SetValue(L"new", kRegDword, Dword(2)).kind(), ErrorKind::kAccessDenied);
  EXPECT_EQ(key->DeleteValue(L"v").kind(), ErrorKind::kAccessDenied);
  EXPECT_EQ(AllValues(*key), (std::vector<NamedValue>{{L"v", kRegDword, Dword(1)}}));
}

TEST_F(RegistryTest, AnEmptyFileIsAnEmptyStore) {
  // A writer creates the file before it writes the schema; a reader may see it in between.
  sandbox_.WriteFile("home/.config/vevovurerera/registry.db", "");
  // Even the root is not found, the same answer as for a hive without a file, so a reader need not
  // tell the two states apart.
  EXPECT_EQ(OpenKind(kUser, L"", Access::kRead), ErrorKind::kNotFound);
  EXPECT_EQ(OpenKind(kUser, L"Software", Access::kRead), ErrorKind::kNotFound);
  // Opening for creation has to set up the empty file as a store, rather than refuse it as
  // something that is not a database.
  Set(*CreateKey(kUser, L"Software"), L"v", kRegDword, Dword(1));
  EXPECT_EQ(AllValues(*ReadKey(kUser, L"Software")).size(), 1u);
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceBothSucceed) {
  constexpr int kValuesPerWriter = 150;
  // Both writers start together, on a hive without a file, so that they also race to create
  // the file, its schema and the key.
  fs::path start = sandbox_.Path("start");
  // Makes the body of one writer. The id is captured by value, because the parameter is gone by
  // the time the child runs the inner function.
  auto writer = [&](int id) {
    return [&, id] {
      while (!fs::exists(start)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (int i = 0; i < kValuesPerWriter; ++i) {
        // The key is opened afresh in each round, so that opens compete with the other process's
        // writes and not only writes with writes.
        auto key = CreateKey(kUser, L"Software\\Race");
        ASSERT_TRUE(key);
        std::wstring name = L"w" + std::to_wstring(id) + L"-" + std::to_wstring(i);
        // The data tells both writer and round. Rounds stay below 150, so the two ranges cannot
        // meet: 1000 to 1149 and 2000 to 2149.
        Status status = key->SetValue(name, kRegDword, Dword(id * 1000 + i));
        ASSERT_TRUE(status.ok()) << status.message();
        // Both processes keep writing this one name, which adds conflicts over a single value to
        // those over the file.
        status = key->SetValue(L"last", kRegDword, Dword(id));
        ASSERT_TRUE(status.ok()) << status.message();
      }
    };
  };
  auto began = std::chrono::steady_clock::now();
  ChildProcess first(writer(1));
  ChildProcess second(writer(2));
  sandbox_.WriteFile("start", "");
  EXPECT_EQ(first.Wait(), "");
  EXPECT_EQ(second.Wait(), "");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  // Two processes, each with 150 rounds of two writes, make 600 writes.
  std::cout << 2 * 2 * kValuesPerWriter << " writes by two processes took " << took.count()
            << " ms\n";

  auto key = ReadKey(kUser, L"Software\\Race");
  ASSERT_TRUE(key);
  std::vector<NamedValue> values = AllValues(*key);
  // 301 values: 150 from each writer, and "last" once, since both wrote to the same name.
  ASSERT_EQ(values.size(), 2u * kValuesPerWriter + 1);
  // Each writer's values are all there, in the order it wrote them.
  int next[3] = {0, 0, 0};
  for (const NamedValue& value : values) {
    if (value.name == L"last") {
      // Which writer finished last is up to the scheduler, so either id will do. It must be a
      // complete value from one of them.
      EXPECT_TRUE(value.data == Dword(1) || value.data == Dword(2));
      continue;
    }
    // The digit after the leading w: for "w2-17" it is 2.
    int id = value.name[1] - L'0';
    ASSERT_TRUE(id == 1 || id == 2) << WideToUtf8(value.name);
    // The writers' values may interleave in any way, but enumeration follows creation, so each
    // writer's own must appear with rising numbers. A lost, repeated or misplaced value breaks the
    // count at that point. For "w2-17" the data has to be 2017.
    std::wstring expectedName = L"w" + std::to_wstring(id) + L"-" + std::to_wstring(next[id]);
    EXPECT_EQ(value.name, expectedName);
    EXPECT_EQ(value.data, Dword(id * 1000 + next[id]));
    ++next[id];
  }
}

TEST_F(RegistryTest, ThreadsShareAHandleAndOpenTheirOwn) {
  constexpr int kThreads = 4;
  constexpr int kValuesPerThread = 60;
  auto shared = CreateKey(kUser, L"Software\\Threads");
  ASSERT_TRUE(shared);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied, as the loop goes on to change it. The shared key is used by
    // reference, which holds because the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      // Writes through the shared handle; reads what the others wrote through its own.
      auto own = ReadKey(kUser, L"Software\\Threads");
      ASSERT_TRUE(own);
      for (int i = 0; i < kValuesPerThread; ++i) {
        std::wstring name = std::to_wstring(t) + L"-" + std::to_wstring(i);
        Set(*shared, name, kRegDword, Dword(i));
        RegValue value;
        // The name was written just before through the other handle. Once SetValue has returned,
        // the value has to be visible to a reader that was already open.
        EXPECT_TRUE(own->QueryValue(name, &value).ok());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // No two threads use the same name, so nothing is replaced and 4 times 60 gives 240 values.
  EXPECT_EQ(AllValues(*shared).size(), size_t{kThreads} * kValuesPerThread);
}

// The machine hive as a normal user meets it: readable, not writable. As root, file modes
// do not stop writes, so the checks run in a child that gives up root.
class UnwritableMachineHiveTest : public SandboxTest {
 protected:
  void SetUp() override {
    // The child, as another user, must be able to reach the hive.
    fs::permissions(sandbox_.root(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  }

  // Gives everything back before the sandbox goes: in a folder left at 0555 a normal user could
  // not delete the files.
  void TearDown() override { Restrict(true, true, false); }

  // Makes the hive file and its folder writable or not for the child. When `restricted` is
  // false, gives both back to the test's user.
  void Restrict(bool fileWritable, bool folderWritable, bool restricted = true) {
    fs::path folder = sandbox_.machine();
    fs::path file = folder / "registry.db";
    // One of the tests runs without a hive file, in which case only the folder is treated.
    bool hasFile = fs::exists(file);
    if (RunningAsRoot()) {
      // As root, ownership decides and the modes stay fixed. For a writable file in a read-only
      // folder, the file goes to the child's user, who may write it under 0644, while the folder
      // stays with root, whose 0755 lets others only read and enter. Unrestricted, the owner is
      // root for both.
      uid_t child = restricted ? 65534 : 0;
      ASSERT_EQ(chown(folder.c_str(), folderWritable ? child : 0, folderWritable ? child : 0), 0);
      ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
      if (hasFile) {
        ASSERT_EQ(chown(file.c_str(), fileWritable ? child : 0, fileWritable ? child : 0), 0);
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
      }
    } else {
      // Without root the owner cannot be changed, so the write bits are taken away instead: 0555
      // for the folder and 0444 for the file. The condition reads as writable or unrestricted, so
      // restoring ignores the first two arguments.
      ASSERT_EQ(chmod(folder.c_str(), folderWritable || !restricted ? 0755 : 0555), 0);
      if (hasFile) {
        ASSERT_EQ(chmod(file.c_str(), fileWritable || !restricted ? 0644 : 0444), 0);
      }
    }
  }
};

TEST_F(UnwritableMachineHiveTest, ReadsWorkAndEveryChangeIsDenied) {
  const std::string mid2 = RegSzBytes(L"0123456789abcdef0123456789abcdef0123456789ab");
  {
    // The keys are closed at the end of this block, before the snapshot below is taken and the
    // modes are changed.
    auto key = CreateKey(kMachine, L"SOFTWARE\\ComVantor");
    ASSERT_TRUE(key);
    Set(*key, L"m2", kRegSz, mid2);
    ASSERT_TRUE(CreateKey(kMachine, L"SOFTWARE\\ComVantor\\Sub"));
  }
  fs::path file = sandbox_.machine() / "registry.db";
  // The whole file byte for byte. Comparing it after each case also catches a change that would
  // not show in the keys and values.
  const std::string before = Sandbox::ReadFile(file);

  struct Case {
    const char* what;
    bool fileWritable;
    bool folderWritable;
  };
  const Case cases[] = {
      {"file and folder read-only", false, false},
      // SQLite could write the file, but not the journal it needs beside it.
      {"folder read-only", true, false},
      {"file read-only", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restrict(c.fileWritable, c.folderWritable);
    ChildProcess child(
        [&] {
          auto key = ReadKey(kMachine, L"software\\comvantor");
          ASSERT_TRUE(key);
          RegValue value;
          ASSERT_TRUE(key->QueryValue(L"m2", &value).ok());
          EXPECT_EQ(value.data, mid2);
          EXPECT_EQ(AllValues(*key), (std::vector<NamedValue>{{L"m2", kRegSz, mid2}}));
          EXPECT_EQ(AllSubKeys(*key), std::vector<std::wstring>{L"Sub"});

          // The key exists, so nothing would have to be created. Asking for access that allows
          // writing is already enough to be denied.
          EXPECT_EQ(OpenKind(kMachine, L"SOFTWARE\\ComVantor", Access::kCreate),
                    ErrorKind::kAccessDenied);
          EXPECT_EQ(OpenKind(kMachine, L"SOFTWARE\\New", Access::kCreate),
                    ErrorKind::kAccessDenied);
          // The child Sub must survive this in each round, as the next case expects to find it
          // again.
          EXPECT_EQ(RegistryKey::Delete(kMachine, L"SOFTWARE\\ComVantor\\Sub").kind(),
                    ErrorKind::kAccessDenied);
          EXPECT_EQ(key->SetValue(L"m2_old", kRegSz, mid2).kind(), ErrorKind::kAccessDenied);
          EXPECT_EQ(key->DeleteValue(L"m2").kind(), ErrorKind::kAccessDenied);
        },
        ChildProcess::User::kUnprivileged);
    EXPECT_EQ(child.Wait(), "");
    // Lifts the restriction before the file is compared, so that each case starts from the same
    // state.
    Restrict(true, true, false);
    EXPECT_EQ(Sandbox::ReadFile(file), before);
    // This matters most where only the file is read-only: there the folder would let a journal be
    // created and left behind.
    EXPECT_FALSE(fs::exists(file.string() + "-journal"));
  }
}

TEST_F(UnwritableMachineHiveTest, AMissingHiveIsNotFoundForReadingAndDeniedForWriting) {
  // There is no hive file in this test, so only the folder's part has an effect.
  Restrict(false, false);
  ChildProcess child(
      [] {
        EXPECT_EQ(OpenKind(kMachine, L"SOFTWARE\\ComVantor", Access::kRead), ErrorKind::kNotFound);
        EXPECT_EQ(OpenKind(kMachine, L"SOFTWARE\\ComVantor", Access::kCreate),
                  ErrorKind::kAccessDenied);
      },
      ChildProcess::User::kUnprivileged);
  EXPECT_EQ(child.Wait(), "");
  // Neither the refused read nor the denied creation may leave anything in the folder.
  EXPECT_TRUE(fs::is_empty(sandbox_.machine()));
}

// Overwrites bytes of the file at `offset` with `bytes`.
void Patch(const fs::path& file, size_t offset, std::string_view bytes) {
  std::string content = Sandbox::ReadFile(file);
  // The patch has to fit inside the file, so the size does not change. This is also what allows a
  // full earlier copy to be put back at offset 0.
  ASSERT_LE(offset + bytes.size(), content.size());
  content.replace(offset, bytes.size(), bytes);
  std::error_code ignored;
  // The file is made anew instead of being written in place. A descriptor still open on the old
  // one would go on seeing the old content.
  fs::remove(file, ignored);
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), out), content.size());
  std::fclose(out);
}

class CorruptHiveTest : public SandboxTest {
 protected:
  void SetUp() override {
    auto key = CreateKey(kUser, L"Software\\Store");
    ASSERT_TRUE(key);
    // 200 values of 200 bytes are 40000 bytes of data, enough to fill many pages after the first.
    // The index serves as seed, so the values differ from each other.
    for (int i = 0; i < 200; ++i) {
      Set(*key, L"value" + std::to_wstring(i), kRegBinary, PseudoRandomBytes(200, i));
    }
    ASSERT_TRUE(CreateKey(kUser, L"Software\\Store\\Child"));
  }

  fs::path file() const { return HiveFile(sandbox_, kUser); }
};

TEST_F(CorruptHiveTest, AFileThatIsNotOurStoreIsRefusedAndLeftAlone) {
  // Header fields, big-endian: the user version at offset 60, the application id at 68.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    ErrorKind expected;
  };
  // The text is 200 lines of 23 bytes, 4600 in all, and so covers the first 4096 bytes. The second
  // case keeps the 16-byte signature and fills up to 4096 with garbage, so the signature alone
  // must not be enough. The last two change a single header field of an otherwise valid store;
  // read big-endian, the version becomes 2.
  const Case cases[] = {
      {"a text file",
       [](const fs::path& path) {
         std::string text;
         for (int i = 0; i < 200; ++i) {
           text += "this is not a database\n";
         }
         Patch(path, 0, text);
       },
       ErrorKind::kInvalidInput},
      {"a database header over garbage",
       [](const fs::path& path) {
         Patch(path, 0, std::string("SQLite format 3\0", 16) + PseudoRandomBytes(4080, 1));
       },
       ErrorKind::kInvalidInput},
      {"another application's database",
       [](const fs::path& path) { Patch(path, 68, std::string("\x12\x34\x56\x78", 4)); },
       ErrorKind::kInvalidInput},
      {"a store of a newer version",
       [](const fs::path& path) { Patch(path, 60, std::string("\0\0\0\2", 4)); },
       ErrorKind::kUnsupported},
  };
  const std::string intact = Sandbox::ReadFile(file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the damage of the case before, so that each kind of damage is judged by itself.
    Patch(file(), 0, intact);
    c.damage(file());
    const std::string damaged = Sandbox::ReadFile(file());
    // The root, an existing key, creation and deletion must all give the same answer: the file is
    // judged as a whole before any key is looked up.
    EXPECT_EQ(OpenKind(kUser, L"", Access::kRead), c.expected);
    EXPECT_EQ(OpenKind(kUser, L"Software\\Store", Access::kRead), c.expected);
    EXPECT_EQ(OpenKind(kUser, L"Software\\Store", Access::kCreate), c.expected);
    EXPECT_EQ(RegistryKey::Delete(kUser, L"Software\\Store").kind(), c.expected);
    // Compared with the damaged copy and not the intact one: the store must neither repair nor
    // recreate a file it does not recognise.
    EXPECT_EQ(Sandbox::ReadFile(file()), damaged);
  }
}

TEST_F(CorruptHiveTest, DamagedPagesFailCleanly) {
  // Everything after the first page (which holds the schema) becomes garbage.
  std::string content = Sandbox::ReadFile(file());
  // Makes sure that more than a page's worth of content lies behind the first 4096 bytes, or there
  // would be little to damage.
  ASSERT_GT(content.size(), 8192u);
  Patch(file(), 4096, PseudoRandomBytes(content.size() - 4096, 99));

  // Any answer is acceptable but a crash or a wrong kind of failure; the damage must show.
  int failures = 0;
  // Accepts success, kInvalidInput or kNotFound and counts each failure. Which calls fail depends
  // on the pages they happen to touch, so no single call has a fixed expected result.
  auto check = [&](const Status& status, const char* what) {
    EXPECT_TRUE(status.ok() || status.Is(ErrorKind::kInvalidInput) ||
                status.Is(ErrorKind::kNotFound))
        << what << ": " << status.message();
    failures += status.ok() ? 0 : 1;
  };
  // Reading comes first, while the damage is still exactly as made; the second round may change
  // the file.
  for (Access access : {Access::kRead, Access::kCreate}) {
    std::unique_ptr<RegistryKey> key;
    check(RegistryKey::Open(kUser, L"Software\\Store", access, &key), "open");
    // The failed open has been counted already, and there is no key to go on with.
    if (!key) {
      continue;
    }
    RegValue value;
    std::wstring name;
    check(key->QueryValue(L"value7", &value), "query");
    check(key->EnumValue(3, &name, &value), "enumerate values");
    check(key->EnumSubKey(0, &name), "enumerate subkeys");
    // Only the handle opened for creation may write. On the one for reading these calls would give
    // kAccessDenied, which check does not accept.
    if (access == Access::kCreate) {
      check(key->SetValue(L"value7", kRegDword, Dword(1)), "set");
      check(key->DeleteValue(L"value8"), "delete value");
    }
  }
  check(RegistryKey::Delete(kUser, L"Software\\Store\\Child"), "delete key");
  // Without this, a store that reported success for everything and hid the damage would pass.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace vvr::platform
