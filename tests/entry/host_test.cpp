// vevovurerera-host as a real process, run from the edition trees the build lays out (copied
// into the sandbox as an installed product: product/<HostExe>, product/VevovuRerera/...), and
// `vevovurerera quit` reaching it. The service's requests go, by the OEM override, to an
// address of the test's own where nothing listens, never to the shared devkit address.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edition/deployment.h"
#include "platform/text.h"
#include "tests/mainwnd/service_fixture.h"
#include "tests/support/sandbox.h"

extern char** environ;

namespace vvr::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitLoadFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitAnotherInstance = 3;
constexpr int kExitNotStarted = 4;

constexpr int kStartMs = 20000;  // a start under a sanitizer on a loaded machine

const fs::path kTrees = VVR_EDITION_TREES;
const fs::path kCli = VVR_CLI_PATH;

// A child process with its standard output and error in files of the sandbox.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const fs::path& outputStem)
      : out_(outputStem.string() + ".out"), err_(outputStem.string() + ".err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // True once the process has exited, within `timeoutMs`.
  bool Wait(int timeoutMs = 20000) {
    if (pid_ <= 0) {
      return false;
    }
    return exited_ || Eventually(
                          [this] {
                            int status = 0;
                            if (waitpid(pid_, &status, WNOHANG) != pid_) {
                              return false;
                            }
                            exited_ = true;
                            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                            return true;
                          },
                          timeoutMs);
  }
  // The exit code once exited normally; -1 otherwise.
  int exit_code() const { return exitCode_; }
  void Signal(int signal) { kill(pid_, signal); }
  // The files mapped into the process, as the kernel lists them.
  std::string Maps() const { return Sandbox::ReadFile("/proc/" + std::to_string(pid_) + "/maps"); }
  // Whether the network library at `file` is loaded: from the private copy its check made, never
  // from the file itself, which could have changed since.
  bool NetworkLibraryMapped(const fs::path& file) const {
    std::string maps = Maps();
    EXPECT_EQ(maps.find(fs::canonical(file).string()), std::string::npos) << "mapped from the file";
    return maps.find("/memfd:" + file.filename().string() + " ") != std::string::npos;
  }
  std::string out() const { return Sandbox::ReadFile(out_); }
  std::string err() const { return Sandbox::ReadFile(err_); }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
};

// A loopback address of this process's own ("127.x.y.z", never 127.0.0.1), where nothing
// listens: the service's requests sent there by the OEM override fail at once.
std::string NobodysAddress() {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(192 + ((pid >> 16) & 63)) + "." +
         std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255);
}

// One edition tree of the build, installed as a product in the sandbox.
class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    fs::copy(kTrees / "kestrel", sandbox_.Path("product"), fs::copy_options::recursive);
    sandbox_.WriteFile("home/.config/Kestrel/Log/VevovuRerera.log.on", "");
    for (const char* service : {"vevovurerera_ver", "vevovurerera_detail"}) {
      Process oem({kCli.string(), "reg", "oem-set", "kestrel", service, NobodysAddress()},
                  sandbox_.Path(std::string("oem_") + service));
      EXPECT_TRUE(oem.Wait());
      EXPECT_EQ(oem.exit_code(), kExitOk) << oem.err();
    }
  }

  std::string host() const { return sandbox_.Path("product/KestrelDesk").string(); }
  std::string library() const {
    return sandbox_.Path("product/VevovuRerera/VevovuRerera.so").string();
  }
  std::string Log() const {
    return Sandbox::ReadFile(sandbox_.config() / "Kestrel/Log/KestrelDesk_cfgcenter.log");
  }
  int CountInLog(std::string_view text) const { return EditionInstallation::Count(Log(), text); }
  // Until the service's window exists and its timer is set: the log says so.
  bool WaitUntilRunning(int count = 1) const {
    return Eventually([&] { return CountInLog("SetTimer to check verison cfg") >= count; },
                      kStartMs);
  }
  std::unique_ptr<Process> Run(const std::vector<std::string>& argv) {
    return std::make_unique<Process>(argv, sandbox_.Path("run" + std::to_string(++runs_)));
  }
  // Runs `vevovurerera quit` and checks what it says it closed.
  void Quit(const std::string& said) {
    std::unique_ptr<Process> quit = Run({kCli.string(), "quit"});
    ASSERT_TRUE(quit->Wait());
    EXPECT_EQ(quit->exit_code(), kExitOk) << quit->err();
    EXPECT_EQ(quit->out(), said);
  }
  // The files in the folder of published windows: none once every service has closed.
  std::vector<std::string> PublishedFiles() const {
    std::vector<std::string> files;
    std::error_code ignored;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(sandbox_.runtime() / "vevovurerera/windows", ignored)) {
      files.push_back(entry.path().filename().string());
    }
    return files;
  }
  fs::path RuntimeFolder() const { return sandbox_.runtime() / "vevovurerera"; }

  Sandbox sandbox_;
  int runs_ = 0;
};

TEST_F(HostTest, RunVevovuRereraReturnsAfterTheQuitBroadcast) {
  std::unique_ptr<Process> host = Run({HostTest::host(), "--run"});
  ASSERT_TRUE(WaitUntilRunning()) << host->err();
  // The tree's network library passed its signer check and was loaded beside the service.
  fs::path netlib = sandbox_.Path("product/RavArovud.so");
  if (fs::exists(netlib)) {
    EXPECT_TRUE(host->NetworkLibraryMapped(netlib));
  }
  Quit("closed 1 service: kestrel\n");
  ASSERT_TRUE(host->Wait());
  EXPECT_EQ(host->exit_code(), kExitOk) << host->err();
  EXPECT_EQ(CountInLog("Enter Vevovu Rerera Main UI thread, tid="), 1);
  EXPECT_EQ(CountInLog("Quit Vevovu Rerera Main UI thread, tid="), 1);
  EXPECT_EQ(CountInLog("Run Ridevo Vezir quit."), 1);
  std::string log = Log();
  EXPECT_LT(log.find("Quit Vevovu Rerera Main UI thread"), log.find("Run Ridevo Vezir quit."));
}

// The host exists for its service: once `quit` has closed it, the host releases the tray
// client and ends, and with it the edition's guard, so the next host of the edition starts.
TEST_F(HostTest, TheDefaultModeEndsWithItsServiceAndTheNextHostStarts) {
  std::unique_ptr<Process> host = Run({HostTest::host()});
  ASSERT_TRUE(WaitUntilRunning()) << host->err();
  Quit("closed 1 service: kestrel\n");
  ASSERT_TRUE(host->Wait());
  EXPECT_EQ(host->exit_code(), kExitOk) << host->err();
  EXPECT_EQ(host->err(), "");
  EXPECT_EQ(CountInLog("Quit Vevovu Rerera Main UI thread, tid="), 1);
  EXPECT_EQ(PublishedFiles(), std::vector<std::string>());

  std::unique_ptr<Process> next = Run({HostTest::host()});
  ASSERT_TRUE(WaitUntilRunning(2)) << next->err();
  EXPECT_EQ(CountInLog("CheckInstance CreateMutex:0x00000000 error:183"), 0);
  Quit("closed 1 service: kestrel\n");
  ASSERT_TRUE(next->Wait());
  EXPECT_EQ(next->exit_code(), kExitOk) << next->err();
}

// The tree's network library is loaded only while its signature holds: one byte changed (in the
// compiler's note, so that the file still loads as a library) and the host runs without it.
class HostNetworkLibraryTest : public HostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostNetworkLibraryTest, LoadsTheSignedLibraryOnly) {
  const bool altered = GetParam();
  fs::path netlib = sandbox_.Path("product/RavArovud.so");
  ASSERT_TRUE(fs::exists(netlib)) << "the edition tree has no network library";
  ASSERT_TRUE(fs::exists(netlib.string() + ".p7s"));
  if (altered) {
    std::string bytes = Sandbox::ReadFile(netlib);
    size_t note = bytes.find("GCC: (");
    ASSERT_NE(note, std::string::npos);
    bytes[note] = 'g';
    fs::remove(netlib);
    sandbox_.WriteFile("product/RavArovud.so", bytes);
  }
  std::unique_ptr<Process> host = Run({HostTest::host()});
  ASSERT_TRUE(WaitUntilRunning()) << host->err();
  EXPECT_EQ(host->NetworkLibraryMapped(netlib), !altered);
  host->Signal(SIGTERM);
  ASSERT_TRUE(host->Wait());
  EXPECT_EQ(host->exit_code(), kExitOk) << host->err();
}

INSTANTIATE_TEST_SUITE_P(Signature, HostNetworkLibraryTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "Altered" : "Signed");
                         });

// A trust file others could have written is not counted, and the service's log says which and
// why; the library signed by the deployment's own CA is loaded all the same.
TEST_F(HostTest, ATrustFileOthersCouldHaveWrittenIsNamedInTheLog) {
  const fs::path trust = sandbox_.WriteFile("machine/trust/extra.pem", "placed by anyone\n");
  ASSERT_EQ(chmod(trust.c_str(), 0666), 0);
  std::unique_ptr<Process> host = Run({HostTest::host()});
  ASSERT_TRUE(WaitUntilRunning()) << host->err();
  EXPECT_EQ(CountInLog("trust file " + trust.string() +
                       " refused: it may be written by others (mode 0666)"),
            1);
  EXPECT_TRUE(host->NetworkLibraryMapped(sandbox_.Path("product/RavArovud.so")));
  host->Signal(SIGTERM);
  ASSERT_TRUE(host->Wait());
  EXPECT_EQ(host->exit_code(), kExitOk) << host->err();
}

struct SignalCase {
  const char* name;
  bool runMode;
  int signal;
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << c.name;
}

class HostSignalTest : public HostTest, public ::testing::WithParamInterface<SignalCase> {};

// In either mode the signal closes the service as the quit message does: its windows are
// withdrawn (no socket or lock file is left), the host exits 0 and the guard is free again.
TEST_P(HostSignalTest, ClosesTheServiceAndLeavesNothingPublished) {
  std::vector<std::string> argv = {HostTest::host()};
  if (GetParam().runMode) {
    argv.push_back("--run");
  }
  std::unique_ptr<Process> host = Run(argv);
  ASSERT_TRUE(WaitUntilRunning()) << host->err();
  ASSERT_FALSE(PublishedFiles().empty());
  host->Signal(GetParam().signal);
  ASSERT_TRUE(host->Wait());
  EXPECT_EQ(host->exit_code(), kExitOk) << host->err();
  EXPECT_EQ(host->err(), "");
  EXPECT_EQ(CountInLog("Quit Vevovu Rerera Main UI thread, tid="), 1);
  EXPECT_EQ(CountInLog("Run Ridevo Vezir quit."), GetParam().runMode ? 1 : 0);
  EXPECT_EQ(PublishedFiles(), std::vector<std::string>());
  // The guard went with the service: the next host starts.
  std::unique_ptr<Process> next = Run({HostTest::host()});
  ASSERT_TRUE(WaitUntilRunning(2)) << next->err();
  next->Signal(SIGTERM);
  ASSERT_TRUE(next->Wait());
  EXPECT_EQ(next->exit_code(), kExitOk);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostSignalTest,
                         ::testing::Values(SignalCase{"SIGINT", false, SIGINT},
                                           SignalCase{"SIGTERM", false, SIGTERM},
                                           SignalCase{"RunSIGINT", true, SIGINT},
                                           SignalCase{"RunSIGTERM", true, SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(HostTest, ASecondHostOfTheEditionDoesNotStart) {
  std::unique_ptr<Process> first = Run({HostTest::host()});
  ASSERT_TRUE(WaitUntilRunning()) << first->err();

  struct Case {
    const char* mode;  // null: the default mode
    int logged183;     // CheckInstance lines with error 183 after this case
  } cases[] = {{nullptr, 1}, {"--run", 1}};
  for (const Case& c : cases) {
    std::vector<std::string> argv = {HostTest::host()};
    if (c.mode != nullptr) {
      argv.push_back(c.mode);
    }
    std::unique_ptr<Process> second = Run(argv);
    ASSERT_TRUE(second->Wait());
    EXPECT_EQ(second->exit_code(), kExitAnotherInstance) << (c.mode ? c.mode : "default");
    EXPECT_EQ(second->err(),
              "KestrelDesk: the service did not start: another instance of this edition runs\n");
    EXPECT_EQ(CountInLog("CheckInstance CreateMutex:0x00000000 error:183"), c.logged183);
  }
  EXPECT_EQ(CountInLog("Run Ridevo Vezir quit."), 0) << "no quit that never was";
  EXPECT_EQ(CountInLog("Enter Vevovu Rerera Main UI thread"), 1);

  first->Signal(SIGTERM);
  ASSERT_TRUE(first->Wait());
  EXPECT_EQ(first->exit_code(), kExitOk);
}

// Installations that reach a shared copy through a link are found where they were installed:
// the edition is told by what lies beside the link, not beside the copy.
class HostLinkTest : public HostTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostLinkTest, AnInstallationThroughALinkFindsItsEdition) {
  const fs::path installed = sandbox_.Path("product") / GetParam();
  const fs::path shared = sandbox_.Path("shared") / GetParam();
  fs::create_directories(shared.parent_path());
  fs::rename(installed, shared);
  fs::create_symlink(shared, installed);
  std::unique_ptr<Process> host = Run({HostTest::host()});
  ASSERT_TRUE(WaitUntilRunning()) << host->err();
  host->Signal(SIGTERM);
  ASSERT_TRUE(host->Wait());
  EXPECT_EQ(host->exit_code(), kExitOk) << host->err();
  EXPECT_EQ(CountInLog("Quit Vevovu Rerera Main UI thread, tid="), 1);
}

INSTANTIATE_TEST_SUITE_P(Links, HostLinkTest, ::testing::Values("VevovuRerera", "KestrelDesk"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param[0] == 'V' ? "LibraryFolder" : "Host");
                         });

// Folder names are bytes, not always UTF-8: an installation and a configuration folder named
// in Latin-1 are used as they are, and nothing goes to a folder of a changed name.
TEST_F(HostTest, FoldersNamedInAnotherEncodingAreUsedAsTheyAre) {
  const std::string product =
      "pr\xf6"
      "duct";  // "pröduct" in Latin-1
  const std::string config =
      "c\xe9"
      "nfig";
  fs::rename(sandbox_.Path("product"), sandbox_.Path(product));
  sandbox_.WriteFile(config + "/Kestrel/Log/VevovuRerera.log.on", "");
  setenv("XDG_CONFIG_HOME", sandbox_.Path(config).c_str(), 1);
  const fs::path log = sandbox_.Path(config) / "Kestrel/Log/KestrelDesk_cfgcenter.log";

  std::unique_ptr<Process> host = Run({(sandbox_.Path(product) / "KestrelDesk").string()});
  ASSERT_TRUE(Eventually(
      [&] {
        return EditionInstallation::Count(Sandbox::ReadFile(log),
                                          "SetTimer to check verison cfg") >= 1;
      },
      kStartMs))
      << host->err();
  host->Signal(SIGTERM);
  ASSERT_TRUE(host->Wait());
  EXPECT_EQ(host->exit_code(), kExitOk) << host->err();
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sandbox_.root())) {
    EXPECT_EQ(entry.path().string().find("\xef\xbf\xbd"), std::string::npos)
        << "a folder of a changed name: " << entry.path();
  }
}

struct LoadFailure {
  const char* name;
  bool foreignLibrary;  // false: no library at all
  bool runMode;
  std::string message;  // after the library's path
};

void PrintTo(const LoadFailure& failure, std::ostream* out) {
  *out << failure.name;
}

class HostLoadTest : public HostTest, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(HostLoadTest, NamesTheFileItCannotUse) {
  fs::remove(library());
  if (GetParam().foreignLibrary) {
    fs::copy_file(VVR_FOREIGN_LIBRARY, library());
  }
  std::vector<std::string> argv = {HostTest::host()};
  if (GetParam().runMode) {
    argv.push_back("--run");
  }
  std::unique_ptr<Process> host = Run(argv);
  ASSERT_TRUE(host->Wait());
  EXPECT_EQ(host->exit_code(), kExitLoadFailed);
  std::string err = host->err();
  EXPECT_EQ(err.rfind("KestrelDesk: ", 0), 0u) << "named as it was started: " << err;
  EXPECT_NE(err.find(library()), std::string::npos) << err;
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HostLoadTest,
    ::testing::Values(LoadFailure{"missing", false, false, "cannot load"},
                      LoadFailure{"missing_run", false, true, "cannot load"},
                      LoadFailure{"no_tray_client", true, false, "has no export CreateTrayClient"},
                      LoadFailure{"no_run", true, true, "has no export RunVevovuRerera"}),
    [](const ::testing::TestParamInfo<LoadFailure>& param) { return param.param.name; });

// Every way the host ends at once: the exit code and the one line it says, naming itself as it
// was started.
TEST_F(HostTest, CommandLinesAndRefusedStarts) {
  const std::string open = RuntimeFolder().string() + " is open to other users";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool refuseRuntime;  // the runtime folder open to everyone
    int exitCode;
    std::string err;  // the whole of standard error
  } cases[] = {
      {"unknown argument",
       {"--walk"},
       false,
       kExitUsage,
       "KestrelDesk: unknown argument '--walk'; see KestrelDesk --help\n"},
      {"refused runtime folder",
       {},
       true,
       kExitNotStarted,
       "KestrelDesk: the service could not start: its runtime folder is refused: " + open + "\n"},
      {"refused runtime folder, --run",
       {"--run"},
       true,
       kExitNotStarted,
       "KestrelDesk: the service could not start: its runtime folder is refused: " + open + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(RuntimeFolder());
    fs::permissions(RuntimeFolder(), c.refuseRuntime ? fs::perms::all : fs::perms::owner_all);
    std::vector<std::string> argv = {HostTest::host()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::unique_ptr<Process> host = Run(argv);
    ASSERT_TRUE(host->Wait());
    EXPECT_EQ(host->exit_code(), c.exitCode);
    EXPECT_EQ(host->err(), c.err);
    EXPECT_EQ(host->out(), "");
  }
  fs::permissions(RuntimeFolder(), fs::perms::owner_all);
  EXPECT_EQ(CountInLog("CheckInstance"), 0) << "nothing was started";

  std::unique_ptr<Process> help = Run({HostTest::host(), "--help"});
  ASSERT_TRUE(help->Wait());
  EXPECT_EQ(help->exit_code(), kExitOk);
  EXPECT_EQ(help->out().rfind("Usage: KestrelDesk [--run]\n", 0), 0u) << help->out();
  for (const char* text : {"--run", "Exit codes:", "  0 ", "  1 ", "  2 ", "  3 ", "  4 "}) {
    EXPECT_NE(help->out().find(text), std::string::npos) << text;
  }
  std::unique_ptr<Process> version = Run({HostTest::host(), "--version"});
  ASSERT_TRUE(version->Wait());
  EXPECT_EQ(version->exit_code(), kExitOk);
  EXPECT_TRUE(std::regex_match(version->out(), std::regex("KestrelDesk \\d+\\.\\d+.*\n")))
      << version->out();
}

// Without XDG_RUNTIME_DIR the host, a client and `quit` find one another in the folder the
// platform falls back to, in the user's own cache folder, where no other user can take it first.
TEST_F(HostTest, WithoutASessionFolderHostClientAndQuitMeetInTheUsersCacheFolder) {
  unsetenv("XDG_RUNTIME_DIR");
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  const std::string hostName(name);
  const fs::path windows = sandbox_.home() / ".cache/vevovurerera" /
                           ("run-" + hostName.substr(0, hostName.find('.'))) / "windows";
  std::unique_ptr<Process> host = Run({HostTest::host()});
  ASSERT_TRUE(WaitUntilRunning()) << host->err();
  std::unique_ptr<Process> stub =
      Run({kCli.string(), "stub", "--stub-id", "s", "--ids", "a", "--edition", "kestrel"});
  ASSERT_TRUE(Eventually([&] { return CountInLog("end register client [a]") >= 1; }, kStartMs))
      << stub->err();
  size_t sockets = 0;
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(windows, ignored)) {
    sockets += entry.path().extension() == ".sock" ? 1 : 0;
  }
  EXPECT_GE(sockets, 2u) << "the service's and the client's windows are not in " << windows;
  Quit("closed 1 service: kestrel\n");
  ASSERT_TRUE(host->Wait());
  EXPECT_EQ(host->exit_code(), kExitOk) << host->err();
  stub->Signal(SIGTERM);
  ASSERT_TRUE(stub->Wait());
  EXPECT_EQ(stub->exit_code(), kExitOk) << stub->err();
}

TEST_F(HostTest, QuitCommandLine) {
  Quit("no service was running\n");
  std::unique_ptr<Process> help = Run({kCli.string(), "quit", "--help"});
  ASSERT_TRUE(help->Wait());
  EXPECT_EQ(help->exit_code(), kExitOk);
  EXPECT_NE(help->out().find("kestrel_update_quit"), std::string::npos);
  EXPECT_NE(help->out().find("Exit codes:"), std::string::npos);
  std::unique_ptr<Process> wrong = Run({kCli.string(), "quit", "now"});
  ASSERT_TRUE(wrong->Wait());
  EXPECT_EQ(wrong->exit_code(), kExitUsage);
  EXPECT_EQ(wrong->err(), "vevovurerera: unknown argument 'now'; see vevovurerera quit --help\n");
  std::unique_ptr<Process> list = Run({kCli.string(), "--help"});
  ASSERT_TRUE(list->Wait());
  EXPECT_NE(list->out().find("  quit "), std::string::npos) << list->out();
}

// A service that runs without its network library says why at once: the host prints the
// loader's outcome once on standard error, and status shows the same line while it runs.
TEST_F(HostTest, ARefusedNetworkLibraryIsNamedByTheHostAndByStatus) {
  const fs::path netlib = sandbox_.Path("product/RavArovud.so");
  if (!fs::exists(netlib)) {
    GTEST_SKIP() << "this build lays out no network library";
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> damage;
    const char* line;  // the start of the line the host prints
  } cases[] = {
      {"altered, default mode",
       {},
       [&] {
         std::fstream file(netlib, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(0, std::ios::end);
         file << "x";
       },
       "KestrelDesk: network library: refused: "},
      {"no file, --run",
       {"--run"},
       [&] { fs::remove(netlib); },
       "KestrelDesk: network library: missing: no RavArovud.so or RirIviz.so in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    std::vector<std::string> argv = {HostTest::host()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::unique_ptr<Process> host = Run(argv);
    ASSERT_TRUE(Eventually([&] { return host->err().find('\n') != std::string::npos; }, kStartMs))
        << "the host said nothing";
    const std::string said = host->err();
    EXPECT_EQ(said.rfind(c.line, 0), 0u) << said;
    std::unique_ptr<Process> status = Run({kCli.string(), "status", "--edition", "kestrel"});
    ASSERT_TRUE(status->Wait());
    EXPECT_EQ(status->exit_code(), kExitOk) << "the service runs: " << status->err();
    const std::string shown = said.substr(std::string("KestrelDesk: ").size());
    EXPECT_NE(status->out().find("\n" + shown), std::string::npos) << status->out();
    Quit("closed 1 service: kestrel\n");
    ASSERT_TRUE(host->Wait());
    EXPECT_EQ(host->exit_code(), kExitOk);
    EXPECT_EQ(host->err(), said) << "said once";
  }
}

// quit --edition closes that edition's service only, and counts what it closed.
TEST(QuitEditionTest, OnlyTheNamedEditionCloses) {
  Sandbox sandbox;
  std::vector<std::unique_ptr<Process>> hosts;
  for (const char* code : {"kestrel", "merlin"}) {
    fs::copy(kTrees / code, sandbox.Path(code), fs::copy_options::recursive);
    const vvr::EditionRow* row = nullptr;
    for (const vvr::EditionRow& each : vvr::CurrentDeployment().editions) {
      if (each.productCode != nullptr && vvr::platform::WideToUtf8(each.productCode) == code) {
        row = &each;
      }
    }
    ASSERT_NE(row, nullptr);
    if (row->oemExe != nullptr) {
      for (const char* service : {"vevovurerera_ver", "vevovurerera_detail"}) {
        Process oem({kCli.string(), "reg", "oem-set", code, service, NobodysAddress()},
                    sandbox.Path(std::string(code) + "_oem_" + service));
        ASSERT_TRUE(oem.Wait());
      }
    }
    hosts.push_back(std::make_unique<Process>(
        std::vector<std::string>{
            (sandbox.Path(code) / vvr::platform::WideToUtf8(row->hostExe)).string(), "--run"},
        sandbox.Path(std::string(code) + "_host")));
  }
  auto runs = [&](const char* code) {
    Process status({kCli.string(), "status", "--edition", code},
                   sandbox.Path(std::string("status_") + code));
    return status.Wait() && status.exit_code() == kExitOk;
  };
  ASSERT_TRUE(Eventually([&] { return runs("kestrel") && runs("merlin"); }, kStartMs));

  Process quit({kCli.string(), "quit", "--edition", "kestrel"}, sandbox.Path("quit_one"));
  ASSERT_TRUE(quit.Wait());
  EXPECT_EQ(quit.exit_code(), kExitOk) << quit.err();
  EXPECT_EQ(quit.out(), "closed 1 service: kestrel\n");
  ASSERT_TRUE(hosts[0]->Wait());
  EXPECT_FALSE(hosts[1]->Wait(1000)) << "merlin's host ended too";
  EXPECT_TRUE(runs("merlin"));

  Process again({kCli.string(), "quit", "--edition=kestrel"}, sandbox.Path("quit_again"));
  ASSERT_TRUE(again.Wait());
  EXPECT_EQ(again.out(), "no service was running\n");
  EXPECT_TRUE(runs("merlin"));

  Process all({kCli.string(), "quit"}, sandbox.Path("quit_all"));
  ASSERT_TRUE(all.Wait());
  EXPECT_EQ(all.out(), "closed 1 service: merlin\n");
  ASSERT_TRUE(hosts[1]->Wait());
}

const vvr::EditionRow* EditionOfHost(const std::string& hostExe) {
  for (const vvr::EditionRow& row : vvr::CurrentDeployment().editions) {
    if (row.hostExe != nullptr && vvr::platform::WideToUtf8(row.hostExe) == hostExe) {
      return &row;
    }
  }
  return nullptr;
}

// Every tree the build laid out runs from where it lies, as it is, until the quit broadcast.
TEST(EditionTreeTest, EveryEditionsHostRunsUntilQuit) {
  Sandbox sandbox;
  int trees = 0;
  for (const fs::directory_entry& tree : fs::directory_iterator(kTrees)) {
    ASSERT_TRUE(tree.is_directory()) << tree.path();
    ASSERT_TRUE(fs::is_regular_file(tree.path() / "VevovuRerera/VevovuRerera.so")) << tree.path();
    std::vector<fs::path> hosts;
    for (const fs::directory_entry& entry : fs::directory_iterator(tree.path())) {
      std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.rfind("RavArovud", 0) != 0) {
        hosts.push_back(entry.path());
      }
    }
    ASSERT_EQ(hosts.size(), 1u) << tree.path() << " holds one host";
    ++trees;
    const vvr::EditionRow* row = EditionOfHost(hosts[0].filename().string());
    ASSERT_NE(row, nullptr) << hosts[0];
    if (row->oemExe != nullptr) {  // the others' requests cannot be sent elsewhere
      for (const char* service : {"vevovurerera_ver", "vevovurerera_detail"}) {
        Process oem({kCli.string(), "reg", "oem-set", tree.path().filename().string(), service,
                     NobodysAddress()},
                    sandbox.Path(tree.path().filename().string() + "_oem_" + service));
        ASSERT_TRUE(oem.Wait());
        EXPECT_EQ(oem.exit_code(), kExitOk) << oem.err();
      }
    }

    const fs::path windows = sandbox.runtime() / "vevovurerera/windows";
    auto published = [&] {
      std::error_code ignored;
      for (const fs::directory_entry& entry : fs::directory_iterator(windows, ignored)) {
        if (entry.path().extension() == ".sock") {
          return true;
        }
      }
      return false;
    };
    Process host({hosts[0].string(), "--run"}, sandbox.Path(tree.path().filename().string()));
    ASSERT_TRUE(Eventually(published, kStartMs)) << hosts[0] << ": " << host.err();
    Process quit({kCli.string(), "quit"}, sandbox.Path("quit"));
    ASSERT_TRUE(quit.Wait());
    // A service is counted by its edition's window; an edition without one is closed all the
    // same, uncounted.
    EXPECT_EQ(quit.out(), row->mainWndClass != nullptr
                              ? "closed 1 service: " + tree.path().filename().string() + "\n"
                              : std::string("no service was running\n"))
        << hosts[0];
    ASSERT_TRUE(host.Wait()) << hosts[0];
    EXPECT_EQ(host.exit_code(), kExitOk) << hosts[0] << ": " << host.err();
    ASSERT_TRUE(Eventually([&] { return !published(); })) << "the window stays published";
  }
  EXPECT_GE(trees, 1);
}

}  // namespace
}  // namespace vvr::testing
