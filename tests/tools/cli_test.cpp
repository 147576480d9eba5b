// The vevovurerera tool run as a real process against the stores of a sandbox: its command
// line, its exit codes and messages, and what it leaves in the registry store for the service
// to read.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "edition/edition.h"
#include "edition/oem_host_override.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/sandbox.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vvr::platform::Hive;
using vvr::platform::RegistryKey;
using vvr::platform::RegSzBytes;
using vvr::platform::RegValue;
using vvr::testing::ChildProcess;
using vvr::testing::RunningAsRoot;
using vvr::testing::Wide;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct ToolRun {
  int exitCode = -1;  // -1 when the tool did not exit by itself
  std::string out;
  std::string err;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

bool MakePipe(Fd* read, Fd* write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  read->Reset(fds[0]);
  write->Reset(fds[1]);
  return true;
}

// Runs the tool with exactly `args` (no shell) in this process's environment, which the
// sandbox points at its own folders, and collects both of its output streams.
ToolRun RunTool(const std::vector<std::string>& args) {
  ToolRun run;
  Fd outRead, outWrite, errRead, errWrite;
  if (!MakePipe(&outRead, &outWrite) || !MakePipe(&errRead, &errWrite)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  std::vector<std::string> words = {VVR_CLI_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawn(&pid, VVR_CLI_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  outWrite.Reset();
  errWrite.Reset();
  if (error != 0) {
    ADD_FAILURE() << "cannot run " << VVR_CLI_PATH << ": " << strerror(error);
    return run;
  }
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      ADD_FAILURE() << "poll: " << strerror(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Describe(const ToolRun& run) {
  return "exit " + std::to_string(run.exitCode) + "\nstdout: " + run.out + "\nstderr: " + run.err;
}

// The value `name` of `key` as the store holds it; false when the key or value is missing.
bool Stored(Hive hive, const std::wstring& key, const std::wstring& name, RegValue* value) {
  std::unique_ptr<RegistryKey> opened;
  return RegistryKey::Open(hive, key, RegistryKey::Access::kRead, &opened).ok() &&
         opened->QueryValue(name, value).ok();
}

bool KeyExists(Hive hive, const std::wstring& key) {
  std::unique_ptr<RegistryKey> opened;
  return RegistryKey::Open(hive, key, RegistryKey::Access::kRead, &opened).ok();
}

class CliTest : public ::testing::Test {
 protected:
  vvr::testing::Sandbox sandbox_;
};

TEST_F(CliTest, HelpVersionAndWrongCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    bool onStdout;         // where the text below is expected
    const char* contains;  // empty: anything
  } cases[] = {
      {{"--help"}, kOk, true, "exit codes: 0 success, 1 the operation failed, 2 a wrong"},
      {{"-h"}, kOk, true, "usage: vevovurerera COMMAND"},
      {{"--version"}, kOk, true, "vevovurerera " VVR_PROJECT_VERSION "\n"},
      {{"version"}, kOk, true, "vevovurerera " VVR_PROJECT_VERSION "\n"},
      {{"reg", "--help"}, kOk, true, "reg oem-set PRODUCT_CODE SERVICE HOST"},
      {{"mid", "--help"}, kOk, true, "usage: vevovurerera mid [--json]"},
      {{}, kUsage, false, "usage: vevovurerera COMMAND"},
      {{"frobnicate"}, kUsage, false, "unknown command 'frobnicate'"},
      {{"mid", "--yaml"}, kUsage, false, "unknown argument '--yaml'"},
      {{"reg"}, kUsage, false, "reg needs a subcommand"},
      {{"reg", "frob"}, kUsage, false, "unknown reg subcommand 'frob'"},
      {{"reg", "get"}, kUsage, false, "reg get needs a HIVE"},
      {{"reg", "get", "HKCR", "Software", "v"}, kUsage, false, "unknown hive 'HKCR'"},
      {{"reg", "get", "HKCU", "Software"}, kUsage, false, "reg get takes HIVE KEY NAME"},
      {{"reg", "set", "HKCU", "Software", "v"}, kUsage, false, "reg set takes"},
      {{"reg", "set", "HKCU", "Software", "v", "1", "--type"}, kUsage, false, "--type needs"},
      {{"reg", "list", "HKCU"}, kUsage, false, "reg list takes HIVE KEY"},
      {{"reg", "delete", "HKCU"}, kUsage, false, "reg delete takes"},
      {{"reg", "oem-set", "kestrel", "vevovurerera_ver"}, kUsage, false, "reg oem-set takes"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool(c.args);
    std::string what;
    for (const std::string& arg : c.args) {
      what += arg + " ";
    }
    EXPECT_EQ(run.exitCode, c.exitCode) << what << Describe(run);
    EXPECT_NE((c.onStdout ? run.out : run.err).find(c.contains), std::string::npos)
        << what << Describe(run);
    if (c.exitCode != kOk) {
      EXPECT_EQ(run.out, "") << what << "errors go to standard error only";
    }
  }
  EXPECT_TRUE(fs::is_empty(sandbox_.config())) << "no store is made by a wrong command line";
  EXPECT_TRUE(fs::is_empty(sandbox_.machine()));
}

TEST_F(CliTest, EveryTypeRoundTripsThroughTheStore) {
  using namespace vvr::platform;
  struct Case {
    const char* hive;
    const char* name;
    const char* typeArg;  // null: the default type
    const char* input;
    const char* printed;
    uint32_t storedType;
    std::string storedBytes;
  } cases[] = {
      {"HKCU", "text", nullptr, "h\xc3\xa9llo", "h\xc3\xa9llo", kRegSz, RegSzBytes(L"h\u00e9llo")},
      {"HKCU", "", "--type=sz", "default", "default", kRegSz, RegSzBytes(L"default")},
      {"HKCU", "empty", "--type=sz", "", "", kRegSz, RegSzBytes(L"")},
      {"HKCU", "expand", "--type=expand_sz", "%HOME%/x", "%HOME%/x", kRegExpandSz,
       RegSzBytes(L"%HOME%/x")},
      {"HKCU", "max", "--type=dword", "4294967295", "4294967295", kRegDword, "\xff\xff\xff\xff"},
      {"HKCU", "hex", "--type=dword", "0x10", "16", kRegDword, std::string("\x10\0\0\0", 4)},
      {"HKCU", "leading zero", "--type=dword", "010", "10", kRegDword,
       std::string("\x0a\0\0\0", 4)},
      {"HKCU", "bytes", "--type=binary", "00FF10", "00ff10", kRegBinary,
       std::string("\0\xff\x10", 3)},
      {"HKCU", "no bytes", "--type=binary", "", "", kRegBinary, ""},
      {"HKLM", "machine", nullptr, "m", "m", kRegSz, RegSzBytes(L"m")},
  };
  const std::string key = "Software\\CliTest";
  std::string expectedList;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun set = c.typeArg == nullptr
                      ? RunTool({"reg", "set", c.hive, key, c.name, c.input})
                      : RunTool({"reg", "set", c.hive, key, c.name, c.input, c.typeArg});
    ASSERT_EQ(set.exitCode, kOk) << Describe(set);
    EXPECT_EQ(set.out + set.err, "");
    ToolRun get = RunTool({"reg", "get", c.hive, key, c.name});
    EXPECT_EQ(get.exitCode, kOk) << Describe(get);
    EXPECT_EQ(get.out, std::string(c.printed) + "\n");
    const Hive hive = std::string(c.hive) == "HKCU" ? Hive::kCurrentUser : Hive::kLocalMachine;
    RegValue value;
    ASSERT_TRUE(Stored(hive, L"Software\\CliTest", Utf8ToWide(c.name), &value));
    EXPECT_EQ(value.type, c.storedType);
    EXPECT_EQ(value.data, c.storedBytes);
    if (hive == Hive::kCurrentUser) {
      const char* typeName = c.storedType == kRegSz         ? "sz"
                             : c.storedType == kRegExpandSz ? "expand_sz"
                             : c.storedType == kRegDword    ? "dword"
                                                            : "binary";
      expectedList += std::string(c.name) + "\t" + typeName + "\t" + c.printed + "\n";
    }
  }
  ASSERT_EQ(RunTool({"reg", "set", "HKCU", key + "\\Sub", "v", "1"}).exitCode, kOk);
  ToolRun list = RunTool({"reg", "list", "HKCU", key});
  EXPECT_EQ(list.exitCode, kOk) << Describe(list);
  EXPECT_EQ(list.out, expectedList + "KEY\tSub\n") << "values in the order made, then subkeys";

  ToolRun removed = RunTool({"reg", "delete", "HKCU", key, "bytes"});
  EXPECT_EQ(removed.exitCode, kOk) << Describe(removed);
  EXPECT_EQ(RunTool({"reg", "get", "HKCU", key, "bytes"}).exitCode, kFailed);
  EXPECT_EQ(RunTool({"reg", "get", "HKCU", key, "text"}).exitCode, kOk) << "the others stay";
  removed = RunTool({"reg", "delete", "HKCU", key});
  EXPECT_EQ(removed.exitCode, kOk) << Describe(removed);
  EXPECT_FALSE(KeyExists(Hive::kCurrentUser, L"Software\\CliTest\\Sub"));
  EXPECT_FALSE(KeyExists(Hive::kCurrentUser, L"Software\\CliTest"));
  EXPECT_TRUE(KeyExists(Hive::kCurrentUser, L"Software"));
  EXPECT_TRUE(KeyExists(Hive::kLocalMachine, L"Software\\CliTest")) << "another hive";
}

TEST_F(CliTest, MissingKeysAndValuesAreNamed) {
  ASSERT_EQ(RunTool({"reg", "set", "HKCU", "Software\\Present", "here", "1"}).exitCode, kOk);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"reg", "get", "HKCU", "Software\\Missing", "v"}, "no key HKCU\\Software\\Missing"},
      {{"reg", "get", "HKLM", "Software\\Present", "here"}, "no key HKLM\\Software\\Present"},
      {{"reg", "list", "HKCU", "Software\\Missing"}, "no key HKCU\\Software\\Missing"},
      {{"reg", "delete", "HKCU", "Software\\Missing"}, "no key HKCU\\Software\\Missing"},
      {{"reg", "delete", "HKCU", "Software\\Missing", "v"}, "no key HKCU\\Software\\Missing"},
      {{"reg", "get", "HKCU", "Software\\Present", "gone"},
       "no value 'gone' in HKCU\\Software\\Present"},
      {{"reg", "delete", "HKCU", "Software\\Present", "gone"},
       "no value 'gone' in HKCU\\Software\\Present"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exitCode, kFailed) << Describe(run);
    EXPECT_EQ(run.err, std::string("vevovurerera: ") + c.message + "\n") << Describe(run);
  }
  EXPECT_FALSE(KeyExists(Hive::kCurrentUser, L"Software\\Missing"))
      << "a failed delete makes no key";
  EXPECT_FALSE(fs::exists(sandbox_.machine() / "registry.db")) << "reading makes no hive";
}

TEST_F(CliTest, ValuesThatDoNotParseAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* type;
    const char* value;
    const char* message;
  } cases[] = {
      {"qword", "1", "unknown type 'qword'"},
      {"dword", "12x", "'12x' is not a dword"},
      {"dword", "-1", "'-1' is not a dword"},
      {"dword", "+1", "'+1' is not a dword"},
      {"dword", " 1", "' 1' is not a dword"},
      {"dword", "4294967296", "'4294967296' is not a dword"},
      {"dword", "0x", "'0x' is not a dword"},
      {"dword", "0x1g", "'0x1g' is not a dword"},
      {"dword", "", "'' is not a dword"},
      {"binary", "abc", "'abc' is not an even number of hex digits"},
      {"binary", "zz", "'zz' is not an even number of hex digits"},
  };
  for (const Case& c : cases) {
    ToolRun run =
        RunTool({"reg", "set", "HKCU", "Software\\Refused", "v", c.value, "--type", c.type});
    EXPECT_EQ(run.exitCode, kUsage) << Describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << Describe(run);
  }
  EXPECT_FALSE(KeyExists(Hive::kCurrentUser, L"Software\\Refused"));
}

// The machine hive of another user's making: the tool runs as nobody when the test runs as
// root, or against a hive made read-only otherwise.
TEST_F(CliTest, AReadOnlyMachineHiveRefusesChangesAndSaysWhy) {
  ASSERT_EQ(RunTool({"reg", "set", "HKLM", "Software\\Kestrel\\Desk", "PID", "P-1"}).exitCode, kOk);
  const fs::path hive = sandbox_.machine() / "registry.db";
  const std::string before = vvr::testing::Sandbox::ReadFile(hive);
  auto checks = [] {
    struct Case {
      std::vector<std::string> args;
      const char* key;
    } cases[] = {
        {{"reg", "set", "HKLM", "Software\\Kestrel\\Desk", "PID", "P-2"},
         "HKLM\\Software\\Kestrel\\Desk"},
        {{"reg", "set", "HKLM", "Software\\New", "v", "1"}, "HKLM\\Software\\New"},
        {{"reg", "delete", "HKLM", "Software\\Kestrel\\Desk", "PID"},
         "HKLM\\Software\\Kestrel\\Desk"},
        {{"reg", "delete", "HKLM", "Software\\Kestrel"}, "HKLM\\Software\\Kestrel"},
        {{"reg", "oem-set", "kestrel", "vevovurerera_detail", "127.0.0.2"},
         "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\KestrelDesk\\oemconfig"},
    };
    for (const Case& c : cases) {
      ToolRun run = RunTool(c.args);
      EXPECT_EQ(run.exitCode, kFailed) << Describe(run);
      EXPECT_EQ(run.err.rfind(std::string("vevovurerera: ") + c.key + ": ", 0), 0u)
          << Describe(run);
      EXPECT_NE(run.err.find("run as root"), std::string::npos) << Describe(run);
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line";
    }
    ToolRun get = RunTool({"reg", "get", "HKLM", "Software\\Kestrel\\Desk", "PID"});
    EXPECT_EQ(get.exitCode, kOk) << Describe(get);
    EXPECT_EQ(get.out, "P-1\n") << "reading needs no write access";
  };
  if (RunningAsRoot()) {
    // Let nobody reach the hive, which stays root's.
    fs::permissions(sandbox_.root(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    ChildProcess child(checks, ChildProcess::User::kUnprivileged);
    EXPECT_EQ(child.Wait(), "");
  } else {
    fs::permissions(hive, fs::perms::owner_read);
    fs::permissions(sandbox_.machine(), fs::perms::owner_read | fs::perms::owner_exec);
    checks();
    fs::permissions(sandbox_.machine(), fs::perms::owner_all);
  }
  EXPECT_EQ(vvr::testing::Sandbox::ReadFile(hive), before);
}

TEST_F(CliTest, OemSetWritesWhatTheOverrideReads) {
  sandbox_.WriteFile("product/KestrelDesk", "host");
  const std::wstring previous = vvr::platform::SetThisModulePathForTesting(
      Wide(sandbox_.Path("product/VevovuRerera/VevovuRerera.so")));
  ToolRun detail = RunTool({"reg", "oem-set", "kestrel", "vevovurerera_detail", "127.0.0.2"});
  EXPECT_EQ(detail.exitCode, kOk) << Describe(detail);
  ToolRun ver = RunTool({"reg", "oem-set", "kestrel", "vevovurerera_ver", "cdn.example.test"});
  EXPECT_EQ(ver.exitCode, kOk) << Describe(ver);

  COemHostOverride oem;
  ASSERT_TRUE(oem.Init(1));
  EXPECT_TRUE(oem.enabled());
  EXPECT_EQ(oem.Translate(L"vevovurerera_detail", GetVersionDetailUrl(1)),
            L"http://127.0.0.2:47821/cfg/kestrel_detail.php");
  const std::wstring moduleList = GetModuleListUrl(1);
  ASSERT_EQ(moduleList.rfind(L"http://127.0.0.1:47821/", 0), 0u);
  EXPECT_EQ(
      oem.Translate(L"vevovurerera_ver", moduleList),
      L"http://cdn.example.test" + moduleList.substr(std::wstring(L"http://127.0.0.1").size()));
  // Only enciphered texts are stored.
  std::unique_ptr<RegistryKey> config;
  ASSERT_TRUE(RegistryKey::Open(Hive::kLocalMachine,
                                L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App "
                                L"Paths\\KestrelDesk\\oemconfig",
                                RegistryKey::Access::kRead, &config)
                  .ok());
  std::wstring name;
  RegValue value;
  for (uint32_t i = 0; config->EnumValue(i, &name, &value).ok(); ++i) {
    EXPECT_EQ(name.find(L"vevovurerera"), std::wstring::npos);
    EXPECT_EQ(value.data.find("127.0.0.2"), std::string::npos);
  }

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  } cases[] = {
      {{"reg", "oem-set", "merlin", "vevovurerera_ver", "h"}, kFailed, "'merlin'"},
      {{"reg", "oem-set", "Kestrel", "vevovurerera_ver", "h"}, kFailed, "'Kestrel'"},
      {{"reg", "oem-set", "kestrel", "", "h"}, kUsage, "must not be empty"},
      {{"reg", "oem-set", "kestrel", "vevovurerera_ver", ""}, kUsage, "must not be empty"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << Describe(run);
  }
  vvr::platform::SetThisModulePathForTesting(previous);
}

// Run twice, the tool gives the same identifiers, and the "mid" record it leaves vouches for
// itself.
TEST_F(CliTest, MidIsStableAcrossRunsAndItsRecordChecksItself) {
  const std::regex json(
      R"re(\{"mid":"([0-9a-f]{32})","mid2":"([0-9a-f]{44})","hardware":\{.*\}\}\n)re");
  std::string mid;
  std::string mid2;
  for (int i = 0; i < 2; ++i) {
    ToolRun run = RunTool({"mid", "--json"});
    ASSERT_EQ(run.exitCode, kOk) << Describe(run);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.out, match, json)) << run.out;
    if (i == 0) {
      mid = match[1];
      mid2 = match[2];
    } else {
      EXPECT_EQ(match[1], mid);
      EXPECT_EQ(match[2], mid2);
    }
  }
  ToolRun text = RunTool({"mid"});
  EXPECT_EQ(text.exitCode, kOk) << Describe(text);
  EXPECT_NE(text.out.find("mid               " + mid + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("mid2              " + mid2 + "\n"), std::string::npos) << text.out;

  RegValue record;
  ASSERT_TRUE(Stored(Hive::kLocalMachine, L"Software\\Vantor2\\Hopline", L"mid", &record));
  EXPECT_EQ(record.type, vvr::platform::kRegSz);
  const std::string recordText =
      vvr::platform::WideToUtf8(vvr::platform::Utf16LeToWide(record.data));
  ASSERT_EQ(recordText.size(), 64u) << recordText;
  EXPECT_EQ(recordText.substr(0, 32), mid);
  EXPECT_EQ(recordText.substr(32), Md5HexTwiceFinal(recordText.substr(0, 32)));
  RegValue m2;
  ASSERT_TRUE(Stored(Hive::kLocalMachine, L"SOFTWARE\\ComVantor", L"m2", &m2));
  EXPECT_EQ(m2.data, RegSzBytes(vvr::platform::Utf8ToWide(mid2)));
}

}  // namespace
