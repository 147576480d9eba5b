// The Win32 platform against the system's own calls, under Wine in the test prefix: the same
// behaviours the Linux platform tests show, where they cross the registry, settings files,
// named mutexes and windows of two processes.

#include "platform/win32/windows_ui_headers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/file_version.h"
#include "platform/hardware.h"
#include "platform/module.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "platform/win32/registry_win32_internal.h"
#include "tests/win32/win32_process.h"

namespace vvr::platform {
namespace {

// A name no other test or run uses, so that tests run in parallel in one prefix.
std::wstring UniqueName(std::wstring_view stem) {
  Guid guid{};
  EXPECT_TRUE(RandomSource().NewGuid(&guid));
  std::wstring name(stem);
  wchar_t digits[3];
  for (uint8_t byte : guid) {
    swprintf(digits, 3, L"%02x", byte);
    name += digits;
  }
  return name;
}

// A fresh folder under the prefix's temporary folder, removed with its files at the end.
class TempFolder {
 public:
  TempFolder() {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    path_ = JoinPath(temp, UniqueName(L"vvr-test-"));
    EXPECT_TRUE(CreateDirectories(path_).ok());
  }
  ~TempFolder() {
    std::wstring pattern = path_ + L"\\*";
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileW(JoinPath(path_, entry.cFileName).c_str());
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
    RemoveDirectoryW(path_.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring File(std::wstring_view name) const { return JoinPath(path_, name); }

 private:
  std::wstring path_;
};

// ---- Registry ----

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = L"Software\\VevovuRereraTests\\" + UniqueName(L"k"); }
  void TearDown() override { RegistryKey::Delete(Hive::kCurrentUser, path_); }
  std::wstring path_;
};

TEST_F(RegistryTest, ValuesRoundTripWithTheirTypesAndBytes) {
  std::unique_ptr<RegistryKey> key;
  ASSERT_TRUE(
      RegistryKey::Open(Hive::kCurrentUser, path_, RegistryKey::Access::kCreate, &key).ok());
  const struct {
    const wchar_t* name;
    uint32_t type;
    std::string data;
  } cases[] = {
      {L"text", kRegSz, RegSzBytes(L"Grüße, 世界")},
      {L"unterminated", kRegSz, WideToUtf16Le(L"abc")},
      {L"empty", kRegSz, ""},
      {L"expand", kRegExpandSz, RegSzBytes(L"%TEMP%\\x")},
      {L"number", kRegDword, std::string("\x2a\x00\x00\x80", 4)},
      {L"wide", kRegQword, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {L"bytes", kRegBinary, std::string("\x00\xff\x00", 3)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(key->SetValue(c.name, c.type, c.data).ok()) << WideToUtf8(c.name);
  }
  // Read through a second handle, and names compare without case.
  std::unique_ptr<RegistryKey> reader;
  ASSERT_TRUE(
      RegistryKey::Open(Hive::kCurrentUser, path_, RegistryKey::Access::kRead, &reader).ok());
  for (const auto& c : cases) {
    RegValue value;
    ASSERT_TRUE(
        reader->QueryValue(AsciiLower(c.name) == c.name ? std::wstring(c.name) : L"", &value).ok());
    EXPECT_EQ(value.type, c.type) << WideToUtf8(c.name);
    EXPECT_EQ(value.data, c.data) << WideToUtf8(c.name);
  }
  RegValue upper;
  ASSERT_TRUE(reader->QueryValue(L"TEXT", &upper).ok());
  EXPECT_EQ(upper.data, RegSzBytes(L"Grüße, 世界"));

  // Every value is listed once; the order is the registry's own.
  std::vector<std::wstring> names;
  std::wstring name;
  RegValue value;
  for (uint32_t i = 0; reader->EnumValue(i, &name, &value).ok(); ++i) {
    names.push_back(name);
  }
  EXPECT_EQ(names.size(), std::size(cases));
}

TEST_F(RegistryTest, ErrorsAreTheSeamsKinds) {
  std::unique_ptr<RegistryKey> key;
  EXPECT_TRUE(RegistryKey::Open(Hive::kCurrentUser, path_, RegistryKey::Access::kRead, &key)
                  .Is(ErrorKind::kNotFound));
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(
      RegistryKey::Open(Hive::kCurrentUser, L"Software\\\\Twice", RegistryKey::Access::kRead, &key)
          .Is(ErrorKind::kInvalidInput));
  ASSERT_TRUE(
      RegistryKey::Open(Hive::kCurrentUser, path_ + L"\\child", RegistryKey::Access::kCreate, &key)
          .ok());
  RegValue value;
  EXPECT_TRUE(key->QueryValue(L"missing", &value).Is(ErrorKind::kNotFound));

  std::unique_ptr<RegistryKey> readOnly;
  ASSERT_TRUE(
      RegistryKey::Open(Hive::kCurrentUser, path_, RegistryKey::Access::kRead, &readOnly).ok());
  EXPECT_TRUE(
      readOnly->SetValue(L"x", kRegDword, std::string(4, '\0')).Is(ErrorKind::kAccessDenied));
  std::wstring subKey;
  ASSERT_TRUE(readOnly->EnumSubKey(0, &subKey).ok());
  EXPECT_EQ(subKey, L"child");
  EXPECT_TRUE(readOnly->EnumSubKey(1, &subKey).Is(ErrorKind::kNotFound));

  // Deleting takes the subkeys along.
  ASSERT_TRUE(RegistryKey::Delete(Hive::kCurrentUser, path_).ok());
  EXPECT_TRUE(
      RegistryKey::Open(Hive::kCurrentUser, path_ + L"\\child", RegistryKey::Access::kRead, &key)
          .Is(ErrorKind::kNotFound));
  EXPECT_TRUE(RegistryKey::Delete(Hive::kCurrentUser, L"").Is(ErrorKind::kInvalidInput));
}

// A prefix of 32-bit Wine has one registry view, so the keys cannot show which view was asked
// for; the calls themselves can.
std::vector<REGSAM> seenAccess;

LONG WINAPI RecordOpen(HKEY root, LPCWSTR path, DWORD options, REGSAM access, PHKEY key) {
  seenAccess.push_back(access);
  return RegOpenKeyExW(root, path, options, access, key);
}
LONG WINAPI RecordCreate(HKEY root, LPCWSTR path, DWORD reserved, LPWSTR keyClass, DWORD options,
                         REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY key,
                         LPDWORD disposition) {
  seenAccess.push_back(access);
  return RegCreateKeyExW(root, path, reserved, keyClass, options, access, security, key,
                         disposition);
}
LONG WINAPI RecordDelete(HKEY root, LPCWSTR path, REGSAM access, DWORD reserved) {
  seenAccess.push_back(access);
  return RegDeleteKeyExW(root, path, access, reserved);
}

TEST_F(RegistryTest, EveryCallAsksForThe32BitView) {
  seenAccess.clear();
  const internal::RegistryCalls previous =
      internal::SetRegistryCallsForTesting({&RecordOpen, &RecordCreate, &RecordDelete});
  std::unique_ptr<RegistryKey> key;
  EXPECT_TRUE(RegistryKey::Open(Hive::kLocalMachine, path_, RegistryKey::Access::kRead, &key)
                  .Is(ErrorKind::kNotFound));
  ASSERT_TRUE(
      RegistryKey::Open(Hive::kCurrentUser, path_, RegistryKey::Access::kCreate, &key).ok());
  ASSERT_TRUE(RegistryKey::Open(Hive::kCurrentUser, path_, RegistryKey::Access::kRead, &key).ok());
  key.reset();
  EXPECT_TRUE(RegistryKey::Delete(Hive::kCurrentUser, path_).ok());
  internal::SetRegistryCallsForTesting(previous);

  ASSERT_GE(seenAccess.size(), 5u);  // open, create, open, and the delete's open and delete
  for (REGSAM access : seenAccess) {
    EXPECT_EQ(access & KEY_WOW64_32KEY, static_cast<REGSAM>(KEY_WOW64_32KEY));
    EXPECT_EQ(access & KEY_WOW64_64KEY, 0u);
  }
}

// ---- Settings files ----

TEST(ProfileTest, ReadsAndWritesThroughTheProfileFunctions) {
  TempFolder folder;
  const std::wstring file = folder.File(L"regclient.dat");
  EXPECT_EQ(ProfileGetString(file, L"VevovuRereraIDS", L"a", L"fallback  "), L"fallback");
  ASSERT_TRUE(ProfileWriteString(file, L"VevovuRereraIDS", L"1,2", L"1").ok());
  ASSERT_TRUE(ProfileWriteString(file, L"VevovuRereraIDS", L"7", L"0").ok());
  ASSERT_TRUE(ProfileWriteString(file, L"Other", L"n", L"-12").ok());
  EXPECT_EQ(ProfileGetString(file, L"vevovureRERAids", L"1,2", L""), L"1");
  EXPECT_EQ(ProfileGetInt(file, L"Other", L"n", 5), -12);
  EXPECT_EQ(ProfileGetInt(file, L"Other", L"missing", 5), 5);
  EXPECT_EQ(ProfileGetSection(file, L"VevovuRereraIDS"),
            (std::vector<std::wstring>{L"1,2=1", L"7=0"}));

  ASSERT_TRUE(ProfileWriteString(file, L"VevovuRereraIDS", L"1,2", std::nullopt).ok());
  EXPECT_EQ(ProfileGetSection(file, L"VevovuRereraIDS"), (std::vector<std::wstring>{L"7=0"}));
  ASSERT_TRUE(ProfileDeleteSection(file, L"Other").ok());
  EXPECT_EQ(ProfileGetInt(file, L"Other", L"n", 5), 5);
  EXPECT_NE(ProfileReadText(file).find("[VevovuRereraIDS]"), std::string::npos);
}

TEST(ProfileTest, RefusesWhatCannotBeStoredAndAMissingFolder) {
  TempFolder folder;
  const std::wstring file = folder.File(L"config.ini");
  EXPECT_TRUE(ProfileWriteString(file, L"s", L"k", L"two\nlines").Is(ErrorKind::kInvalidInput));
  EXPECT_TRUE(ProfileWriteString(file, L"s", L"k=", L"v").Is(ErrorKind::kInvalidInput));
  EXPECT_FALSE(PathExists(file));
  EXPECT_TRUE(ProfileWriteString(folder.File(L"missing\\config.ini"), L"s", L"k", L"v")
                  .Is(ErrorKind::kNotFound));
}

// The system keeps a UTF-16 file with its byte order mark in UTF-16: texts outside the ANSI code
// page survive only there.
TEST(ProfileTest, AUtf16FileStaysUtf16) {
  TempFolder folder;
  const std::wstring file = folder.File(L"wide.ini");
  const std::string bom = "\xff\xfe";
  ASSERT_TRUE(ReplaceFile(file, bom + WideToUtf16Le(L"[s]\r\nk=Grüße 世界\r\n")).ok());
  EXPECT_EQ(ProfileGetString(file, L"s", L"k", L""), L"Grüße 世界");
  ASSERT_TRUE(ProfileWriteString(file, L"s", L"n", L"沪").ok());
  const std::string text = ProfileReadText(file);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(0, 2), bom);
  EXPECT_EQ(ProfileGetString(file, L"s", L"n", L""), L"沪");
  EXPECT_EQ(ProfileGetString(file, L"s", L"k", L""), L"Grüße 世界");
}

// ---- Named mutexes ----

TEST(NamedMutexTest, OneHolderAcrossProcesses) {
  const std::wstring name = UniqueName(L"VevovuRereraSinlgeInstance_");
  SharedEvent ready(name + L".ready");
  SharedEvent release(name + L".release");
  Peer holder(L"platform_peer.exe", L"mutex " + name);
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(ready.Wait(20000));

  std::unique_ptr<NamedMutex> mutex;
  Status refused = NamedMutex::Create(name, &mutex);
  EXPECT_TRUE(refused.Is(ErrorKind::kAlreadyExists));
  EXPECT_EQ(NamedMutexError(refused), kErrorAlreadyExists);
  EXPECT_EQ(mutex, nullptr);

  release.Set();
  EXPECT_EQ(holder.Wait(20000), 0);
  // The holder's end destroyed the mutex: this process may create it now, and is then the one
  // that refuses another process and another create of its own.
  ASSERT_TRUE(NamedMutex::Create(name, &mutex).ok());
  EXPECT_NE(mutex->handle_value(), 0u);
  std::unique_ptr<NamedMutex> second;
  EXPECT_TRUE(NamedMutex::Create(name, &second).Is(ErrorKind::kAlreadyExists));
  Peer refusedPeer(L"platform_peer.exe", L"mutex " + name);
  EXPECT_EQ(refusedPeer.Wait(20000), 183);
}

// ---- Windows of two processes ----

TEST(RemoteWindowTest, FindWindowAndCopyDataBetweenProcesses) {
  const std::wstring name = UniqueName(L"VevovuRereraStubPrefixWndClassName_");
  SharedEvent ready(name + L".ready");
  Peer owner(L"platform_peer.exe", L"window " + name);
  ASSERT_TRUE(owner.started());
  ASSERT_TRUE(ready.Wait(20000));

  EXPECT_FALSE(FindWindow(name, name + L"x"));
  EXPECT_FALSE(FindWindow(L"", name));
  WindowHandle window = FindWindow(name, name);
  ASSERT_TRUE(window);
  EXPECT_TRUE(IsWindow(window));

  const struct { size_t size; } cases[] = {{0}, {1}, {16}, {64 * 1024}, {1024 * 1024}};
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>(i * 31 + 7);
    }
    uint32_t hash = 2166136261u;
    for (unsigned char b : bytes) {
      hash = (hash ^ b) * 16777619u;
    }
    intptr_t result = -5;
    ASSERT_TRUE(SendCopyData(window, 0x8888, bytes.data(), bytes.size(), 5000, &result).ok())
        << c.size;
    EXPECT_EQ(result, static_cast<intptr_t>(hash & 0x7fffffffu)) << c.size;
  }

  // The registered message broadcast to every top-level window ends the peer's loop.
  ASSERT_TRUE(BroadcastRegisteredMessage(L"vvr_peer_quit", 0, 0, 1000).ok());
  EXPECT_EQ(owner.Wait(20000), 0);
  EXPECT_FALSE(IsWindow(window));
  intptr_t result = 0;
  EXPECT_TRUE(SendCopyData(window, 0x8888, "x", 1, 1000, &result).Is(ErrorKind::kNotFound));
}

// ---- This thread's windows: timers and the quit message ----

TEST(LocalWindowTest, TimersArriveThroughTheLoopUntilKilled) {
  int ticks = 0;
  WindowHandle window = CreateWindow(
      L"", L"",
      [&](WindowHandle self, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        if (message == WM_TIMER && wParam == 2) {
          ++ticks;
          return 0;
        }
        return DefWindowProc(self, message, wParam, lParam);
      });
  ASSERT_TRUE(window);
  ASSERT_TRUE(SetTimer(window, 2, 20));
  const auto start = std::chrono::steady_clock::now();
  Message message;
  while (ticks < 3 && GetMessage(&message)) {
    DispatchMessage(message);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  ASSERT_TRUE(KillTimer(window, 2));
  EXPECT_FALSE(KillTimer(window, 2));

  // Nothing of the killed timer arrives before a message posted 100 ms later.
  const int ticksAtKill = ticks;
  Sleep(100);
  ASSERT_TRUE(PostMessage(window, WM_USER + 1, 0, 0));
  while (GetMessage(&message) && message.message != WM_USER + 1) {
    DispatchMessage(message);
  }
  EXPECT_EQ(ticks, ticksAtKill);
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(IsWindow(window));
}

TEST(LocalWindowTest, QuitComesAfterThePostedMessagesWithItsCode) {
  std::vector<uint32_t> seen;
  WindowHandle window = CreateWindow(
      L"", L"",
      [&](WindowHandle self, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        if (message >= WM_USER) {
          seen.push_back(message);
          return 0;
        }
        return DefWindowProc(self, message, wParam, lParam);
      });
  ASSERT_TRUE(window);
  ASSERT_TRUE(PostMessage(window, WM_USER + 1, 0, 0));
  PostQuitMessage(7);
  ASSERT_TRUE(PostMessage(window, WM_USER + 2, 0, 0));
  Message message;
  while (GetMessage(&message)) {
    DispatchMessage(message);
  }
  EXPECT_EQ(message.message, WM_QUIT);
  EXPECT_EQ(message.wParam, 7u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{WM_USER + 1, WM_USER + 2}));
  DestroyWindow(window);
}

TEST(LocalWindowTest, CreateAndCloseRunTheHandlerOnThisThread) {
  std::vector<uint32_t> seen;
  WindowHandle window = CreateWindow(
      L"", L"",
      [&](WindowHandle self, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        if (message == WM_CREATE || message == WM_CLOSE || message == WM_DESTROY) {
          seen.push_back(message);
        }
        return DefWindowProc(self, message, wParam, lParam);
      });
  ASSERT_TRUE(window);
  EXPECT_EQ(SendMessage(window, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(seen, (std::vector<uint32_t>{WM_CREATE, WM_CLOSE, WM_DESTROY}));

  // WM_CREATE refusing the window fails the creation, and the handler hears of the window's
  // end once (Wine itself sends no WM_DESTROY then).
  seen.clear();
  Status status;
  EXPECT_FALSE(CreateWindow(
      L"", L"",
      [&](WindowHandle self, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        if (message == WM_CREATE || message == WM_DESTROY) {
          seen.push_back(message);
        }
        return message == WM_CREATE ? -1 : DefWindowProc(self, message, wParam, lParam);
      },
      &status));
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(seen, (std::vector<uint32_t>{WM_CREATE, WM_DESTROY}));

  // A destroy from inside WM_DESTROY does nothing more: one notification.
  seen.clear();
  WindowHandle nested = CreateWindow(
      L"", L"",
      [&](WindowHandle self, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        if (message == WM_DESTROY) {
          seen.push_back(message);
          EXPECT_TRUE(IsWindow(self));
          EXPECT_FALSE(DestroyWindow(self));
        }
        return DefWindowProc(self, message, wParam, lParam);
      });
  ASSERT_TRUE(nested);
  EXPECT_TRUE(DestroyWindow(nested));
  EXPECT_FALSE(IsWindow(nested));
  EXPECT_EQ(seen, (std::vector<uint32_t>{WM_DESTROY}));
  const uint32_t id = RegisterWindowMessage(L"kestrel_update_quit");
  EXPECT_GE(id, kFirstRegisteredMessage);
  // The filter admits the registered message and copy-data (Wine's filter says yes to both).
  EXPECT_TRUE(AdmitWindowMessage(id));
  EXPECT_TRUE(AdmitWindowMessage(WM_COPYDATA));
  EXPECT_EQ(RegisterWindowMessage(L"KESTREL_UPDATE_QUIT"), id);
  EXPECT_EQ(RegisterWindowMessage(L""), 0u);
}

// A thread blocked sending to a window whose owner has started to wait for that thread's end:
// the owner's wait runs the send, which the window refuses, so the sender ends and the wait
// returns, as the service's close handling needs.
TEST(LocalWindowTest, AWaitForAThreadRunsItsSendsToTheWaiter) {
  std::atomic<int> handled{0};
  WindowHandle window = CreateWindow(
      L"", L"",
      [&](WindowHandle self, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        if (message == WM_USER + 5) {
          ++handled;
          return 42;
        }
        return DefWindowProc(self, message, wParam, lParam);
      });
  ASSERT_TRUE(window);
  std::atomic<intptr_t> answer{-1};
  HANDLE sending = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto sender = NativeThread::Start([&] {
    SetEvent(sending);
    answer = SendMessage(window, WM_USER + 5, 0, 0);
  });
  ASSERT_NE(sender, nullptr);
  ASSERT_EQ(WaitForSingleObject(sending, 5000), WAIT_OBJECT_0);
  Sleep(50);  // the send is queued for this thread by now
  ASSERT_TRUE(RefuseSends(window));
  EXPECT_TRUE(sender->Wait(5000));
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(handled.load(), 0);

  // A later send of another thread is answered at once, unrun, though nobody pumps; the
  // owner's own sends still run.
  auto late = NativeThread::Start([&] { answer = SendMessage(window, WM_USER + 5, 0, 0); });
  ASSERT_NE(late, nullptr);
  const auto start = std::chrono::steady_clock::now();
  while (!late->HasEnded() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    Sleep(10);  // not a wait that runs sends
  }
  EXPECT_TRUE(late->HasEnded());
  late->Wait(5000);
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(SendMessage(window, WM_USER + 5, 0, 0), 42);
  EXPECT_EQ(handled.load(), 1);
  CloseHandle(sending);
  DestroyWindow(window);
}

// A handler answers early only the send of another thread it runs for, and only once: not from
// inside a send of its own thread nested in it (the system would answer the outer sender), and
// not a second time (the system says it did).
TEST(LocalWindowTest, ReplyMessageAnswersTheSendOfAnotherThreadOnce) {
  constexpr uint32_t kOuter = WM_USER + 6;
  constexpr uint32_t kNested = WM_USER + 7;
  std::vector<std::string> seen;  // this thread's handlers only
  WindowHandle window = CreateWindow(
      L"", L"",
      [&](WindowHandle self, uint32_t message, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        if (message == kNested) {
          seen.push_back(ReplyMessage(5) ? "nested replied" : "nested could not reply");
          return 6;
        }
        if (message == kOuter) {
          EXPECT_EQ(SendMessage(self, kNested, 0, 0), 6);
          seen.push_back(ReplyMessage(7) ? "replied" : "could not reply");
          seen.push_back(ReplyMessage(8) ? "replied again" : "could not reply again");
          return 9;
        }
        return DefWindowProc(self, message, wParam, lParam);
      });
  ASSERT_TRUE(window);
  std::atomic<intptr_t> answer{-1};
  auto sender = NativeThread::Start([&] { answer = SendMessage(window, kOuter, 0, 0); });
  ASSERT_NE(sender, nullptr);
  EXPECT_TRUE(sender->Wait(5000));  // runs the send here
  EXPECT_EQ(answer.load(), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"nested could not reply", "replied",
                                            "could not reply again"}));
  // This thread's own send has no one to answer early either.
  seen.clear();
  EXPECT_EQ(SendMessage(window, kNested, 0, 0), 6);
  EXPECT_EQ(seen, std::vector<std::string>{"nested could not reply"});
  DestroyWindow(window);
}

// ---- Files, paths, modules, versions, system facts ----

TEST(PathsTest, WindowsPathsComeApartAtEitherSeparator) {
  const struct {
    const wchar_t* path;
    bool removed;
    const wchar_t* after;
  } cases[] = {
      {L"C:\\a\\b\\VevovuRerera.dll", true, L"C:\\a\\b"},
      {L"C:\\a", true, L"C:\\"},
      {L"C:\\", false, L"C:\\"},
      {L"C:/a/b", true, L"C:/a"},
      {L"\\\\server\\share\\x", true, L"\\\\server\\share\\"},
      {L"name", true, L""},
  };
  for (const auto& c : cases) {
    std::wstring path = c.path;
    EXPECT_EQ(RemoveLastComponent(&path), c.removed) << WideToUtf8(c.path);
    EXPECT_EQ(path, c.after) << WideToUtf8(c.path);
  }
  EXPECT_EQ(JoinPath(L"C:\\a", L"b.dll"), L"C:\\a\\b.dll");
  EXPECT_EQ(JoinPath(L"C:\\a\\", L"b.dll"), L"C:\\a\\b.dll");
  EXPECT_EQ(FileNameOf(L"C:\\a/b\\host.exe"), L"host.exe");
  EXPECT_EQ(ReplaceExtension(L"host.exe", L"_cfgcenter.log"), L"host_cfgcenter.log");
  EXPECT_FALSE(RoamingAppDataDir().empty());
  EXPECT_FALSE(LocalAppDataDir().empty());
  EXPECT_NE(RoamingAppDataDir(), LocalAppDataDir());
}

TEST(FileTest, ReplaceReadAppendAndLocks) {
  TempFolder folder;
  const std::wstring file = folder.File(L"cfg.json");
  std::string text;
  EXPECT_TRUE(ReadFile(file, 100, &text).Is(ErrorKind::kNotFound));
  ASSERT_TRUE(CreateDirectories(folder.File(L"a\\b\\c")).ok());
  EXPECT_TRUE(IsDirectory(folder.File(L"a\\b\\c")));
  ASSERT_TRUE(ReplaceFile(file, "first").ok());
  ASSERT_TRUE(ReplaceFile(file, "second").ok());
  ASSERT_TRUE(ReadFile(file, 100, &text).ok());
  EXPECT_EQ(text, "second");
  EXPECT_TRUE(ReadFile(file, 5, &text).Is(ErrorKind::kTooLarge));
  ASSERT_TRUE(AppendFile(file, "+more").ok());
  ASSERT_TRUE(ReadFile(file, 100, &text).ok());
  EXPECT_EQ(text, "second+more");

  std::unique_ptr<FileLock> lock;
  ASSERT_TRUE(FileLock::Acquire(folder.File(L"x.lock"), FileLock::Mode::kTry, &lock).ok());
  std::unique_ptr<FileLock> second;
  EXPECT_TRUE(FileLock::Acquire(folder.File(L"x.lock"), FileLock::Mode::kTry, &second)
                  .Is(ErrorKind::kBusy));
  lock.reset();
  EXPECT_TRUE(FileLock::Acquire(folder.File(L"x.lock"), FileLock::Mode::kTry, &second).ok());
  second.reset();
  RemoveDirectoryW(folder.File(L"a\\b\\c").c_str());
  RemoveDirectoryW(folder.File(L"a\\b").c_str());
  RemoveDirectoryW(folder.File(L"a").c_str());
}

TEST(ModuleTest, OwnFileLibrariesAndVersions) {
  const std::wstring self = ThisModulePath();
  EXPECT_EQ(FileNameOf(self), L"platform_tests.exe");
  EXPECT_EQ(HostExecutablePath(), self);  // the module is the executable here
  EXPECT_EQ(SharedLibrarySuffix(), L".dll");

  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  std::unique_ptr<DynamicLibrary> kernel;
  ASSERT_TRUE(DynamicLibrary::Load(JoinPath(system, L"kernel32.dll"), &kernel).ok());
  EXPECT_NE(kernel->Symbol("GetTickCount"), nullptr);
  EXPECT_EQ(kernel->Symbol("NoSuchExport"), nullptr);
  EXPECT_TRUE(DynamicLibrary::Load(L"kernel32.dll", &kernel).Is(ErrorKind::kInvalidInput));

  FileVersionInfo version;
  ASSERT_TRUE(ReadFileVersion(JoinPath(system, L"kernel32.dll"), &version).ok());
  EXPECT_NE(version.words[0], 0);
  EXPECT_TRUE(ReadFileVersion(JoinPath(system, L"missing.dll"), &version).Is(ErrorKind::kNotFound));
}

// Wine answers the storage property query of its drives with empty vendor, model and serial
// texts; the drives and their order are real.
TEST(HardwareTest, DrivesInNumberOrderAdaptersAndTheProcessor) {
  const std::vector<Disk> disks = Hardware().Disks();
  ASSERT_FALSE(disks.empty());
  ASSERT_LE(disks.size(), kMaxDisks);
  EXPECT_EQ(disks.front().name, "PhysicalDrive0");
  int previous = -1;
  for (const Disk& disk : disks) {
    ASSERT_EQ(disk.name.rfind("PhysicalDrive", 0), 0u) << disk.name;
    const int number = std::stoi(disk.name.substr(13));
    EXPECT_GT(number, previous);
    previous = number;
  }
  for (const NetworkAdapter& adapter : Hardware().NetworkAdapters()) {
    EXPECT_FALSE(adapter.name.empty());
  }
  uint32_t regs[4] = {};
  ASSERT_TRUE(Hardware().Cpuid(0, regs));
  EXPECT_GT(regs[0], 0u) << "the highest standard leaf";
  EXPECT_FALSE(Hardware().Cpuid(0x7fffffffu, regs)) << "a leaf past the highest is refused";
}

// A prefix of 32-bit Wine is a 32-bit Windows: no WOW64. Its version is what RtlGetVersion
// reports (Wine's kernel image carries no newer stamp), never below what GetVersionExW says.
TEST(SystemInfoTest, AnswersOfA32BitPrefix) {
  EXPECT_FALSE(SystemInfo().Is64BitWindows());
  EXPECT_FALSE(SystemInfo().IsWow64());
  OSVERSIONINFOEXW reported{};
  reported.dwOSVersionInfoSize = sizeof reported;
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(rtlGetVersion, nullptr);
  ASSERT_EQ(rtlGetVersion(&reported), 0);
  char expected[48];
  snprintf(expected, sizeof expected, "%lu.%lu.%lu", reported.dwMajorVersion,
           reported.dwMinorVersion, reported.dwBuildNumber);
  EXPECT_EQ(SystemInfo().KernelRelease(), expected);
  EXPECT_FALSE(SystemInfo().VersionFromKernelFile());
  EXPECT_EQ(SystemInfo().IsWindows10OrLater(), reported.dwMajorVersion >= 10);
  Guid guid{};
  ASSERT_TRUE(RandomSource().NewGuid(&guid));
  EXPECT_EQ(guid[7] >> 4, 4) << "CoCreateGuid makes version-4 GUIDs";
  Guid other{};
  ASSERT_TRUE(RandomSource().NewGuid(&other));
  EXPECT_NE(guid, other);
}

}  // namespace
}  // namespace vvr::platform
