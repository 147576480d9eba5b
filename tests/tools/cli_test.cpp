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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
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

// Checks a command line program from outside: a test builds an argument list, RunTool spawns the
// program with it, and the returned ToolRun carries the exit code and both output streams to be
// compared with expected text. The sandbox in the CliTest fixture changes this process's
// environment, and the child inherits that environment, so the child and the test's own registry
// reads work on the same temporary stores. Stored and KeyExists look into those stores directly,
// without going through the tool. StatusTest adds a fixed time zone and files with a fixed time of
// last change, so that whole listings can be compared to the byte. Many tests are tables whose
// rows share one sandbox, so the order of rows and steps can matter.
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

// The codes are written out as numbers here, so a change of what the tool returns fails these
// tests. Scripts that call the tool see the same numbers.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNotRunning = 3;  // status: shown, and the service does not run

// What RunTool hands back. The streams keep their bytes as read, line ends included, so
// comparisons must count the final newline.
struct ToolRun {
  // The initial value also stays when the pipes or the spawn fail. A test that goes on after such
  // a failure then compares -1 with its expected code and fails there too.
  int exitCode = -1;  // -1 when the tool did not exit by itself
  std::string out;
  std::string err;
};

// Owns one file descriptor and closes it when it goes out of scope, so that the early returns of
// RunTool leave no pipe open. A negative number means it holds nothing. Copying is deleted because
// two owners would close the same number twice, and by the second time that number may belong to
// another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes what is held before it takes over the new descriptor; with no argument it only closes.
  // Do not pass the descriptor already held: it would be closed first and its dead number kept.
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// Hands the two ends to their owners, or returns false with errno set and both arguments
// untouched.
bool MakePipe(Fd* read, Fd* write) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of the tool. If the child kept a copy of a write
  // end, its streams could stay open longer than the two numbers it knows about.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  read->Reset(fds[0]);
  write->Reset(fds[1]);
  return true;
}

// Runs the tool (the build's, or the copy at `program`) with exactly `args` (no shell) in this
// process's environment, which the sandbox points at its own folders, and collects both of its
// output streams.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& program = VVR_CLI_PATH) {
  ToolRun run;
  // Declared before the first return, so every way out of the function closes whatever ends are
  // still open.
  Fd outRead, outWrite, errRead, errWrite;
  if (!MakePipe(&outRead, &outWrite) || !MakePipe(&errRead, &errWrite)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The tool gets an empty standard input: a read ends at once instead of waiting on the terminal
  // or on the input of the test runner.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made as 1 and 2 do not inherit close-on-exec, so they survive into the tool while
  // the original pipe ends are closed there.
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  // The program's own path comes first, as argv[0]. This list must be complete before pointers
  // into it are taken below, because adding a word could move the strings and leave the earlier
  // pointers dangling.
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  // The argument array has no length of its own; the null pointer marks its end.
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number rather than setting errno, which is why the message below
  // uses `error`. It takes the path as it stands and does not search PATH.
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends before it reads. A pipe reports its end only when no
  // writer is left, so with these open the loop below would wait for ever after the tool had
  // exited. This happens before the error check so that both outcomes take the same path.
  outWrite.Reset();
  errWrite.Reset();
  if (error != 0) {
    ADD_FAILURE() << "cannot run " << program << ": " << strerror(error);
    return run;
  }
  // Both streams are watched together. Reading one to its end first could block both sides: a tool
  // that fills the other pipe stops writing until somebody empties it.
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Counts the streams that have not ended yet; the loop leaves when it reaches 0.
  int open = 2;
  while (open > 0) {
    // There is no time limit, so a tool that hangs also hangs the test. A signal that interrupts
    // the wait is no failure and the wait starts again; after another error the loop is left, but
    // the child is still waited for below.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      ADD_FAILURE() << "poll: " << strerror(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A stream that has ended is marked by -1, which poll ignores. Zero events means that the
      // other stream woke the loop, and reading here would block.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      // A closed pipe may be reported as a hang-up without readable data, so the decision rests on
      // read itself. Output beyond 4096 bytes arrives over several rounds and is appended in
      // order.
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of file and a real read error both finish this stream. An interrupted read leaves it
        // in place for the next round.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // Collects the child even if reading failed, so no zombie is left, and starts again when a
  // signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by a signal, such as after a crash, gives -1, which none of the expected codes
  // equals.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Goes into failure messages, so that a wrong exit code comes with the tool's own explanation.
std::string Describe(const ToolRun& run) {
  return "exit " + std::to_string(run.exitCode) + "\nstdout: " + run.out + "\nstderr: " + run.err;
}

// The value `name` of `key` as the store holds it; false when the key or value is missing.
bool Stored(Hive hive, const std::wstring& key, const std::wstring& name, RegValue* value) {
  // The store is read by this process through the registry interface, not by the tool's own `reg
  // get`, so a mistake made alike in writing and printing would still show. The value is queried
  // only after the open succeeded, since `opened` is not set up before that.
  std::unique_ptr<RegistryKey> opened;
  return RegistryKey::Open(hive, key, RegistryKey::Access::kRead, &opened).ok() &&
         opened->QueryValue(name, value).ok();
}

// A key that cannot be opened for whatever reason counts as absent, so a false result does not
// tell a missing key from an unreadable one.
bool KeyExists(Hive hive, const std::wstring& key) {
  std::unique_ptr<RegistryKey> opened;
  return RegistryKey::Open(hive, key, RegistryKey::Access::kRead, &opened).ok();
}

// GoogleTest builds a new fixture object for each test, so a test starts with empty stores. Rows
// of a table inside one test share them.
class CliTest : public ::testing::Test {
 protected:
  vvr::testing::Sandbox sandbox_;
};

// Every command's help, and the one line a wrong command line gets: the problem and where the
// command's help is, never the help itself.
TEST_F(CliTest, HelpVersionAndWrongCommandLines) {
  // `text` has two meanings, chosen by the exit code. For kOk it is a piece that must occur
  // somewhere in the output; for the others it is the complete message, without the program's name
  // in front and the line end behind. A command may therefore appear twice, once for its usage
  // line and once for its exit codes.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* text;  // success: found on standard output; else all of standard error
  } cases[] = {
      {{"--help"}, kOk, "Exit codes:\n  0  success\n  1  the operation failed\n"},
      {{"-h"}, kOk, "Usage: vevovurerera COMMAND"},
      {{"--version"}, kOk, "vevovurerera " VVR_PROJECT_VERSION "\n"},
      {{"version"}, kOk, "vevovurerera " VVR_PROJECT_VERSION "\n"},
      {{"version", "--help"}, kOk, "Exit codes:\n  0  printed\n"},
      {{"reg", "--help"}, kOk, "reg oem-set PRODUCT_CODE SERVICE HOST"},
      {{"reg", "--help"}, kOk, "Exit codes:\n"},
      {{"mid", "--help"}, kOk, "Usage: vevovurerera mid [--json]"},
      {{"mid", "--help"}, kOk, "Exit codes:\n"},
      {{"quit", "--help"}, kOk, "Exit codes:\n"},
      {{"status", "--help"}, kOk, "Usage: vevovurerera status [--edition CODE] [--json]"},
      {{"status", "--help"}, kOk, "Exit codes:\n"},
      {{}, kUsage, "no command given; see vevovurerera --help"},
      {{"frobnicate"}, kUsage, "unknown command 'frobnicate'; see vevovurerera --help"},
      {{"version", "extra"},
       kUsage,
       "version takes no arguments, not 'extra'; see vevovurerera version --help"},
      {{"--version", "extra"},
       kUsage,
       "version takes no arguments, not 'extra'; see vevovurerera version --help"},
      {{"quit", "now"}, kUsage, "unknown argument 'now'; see vevovurerera quit --help"},
      {{"quit", "--edition"},
       kUsage,
       "--edition needs a product code; see vevovurerera quit --help"},
      {{"help"}, kOk, "Usage: vevovurerera COMMAND"},
      {{"help", "status"}, kOk, "Usage: vevovurerera status [--edition CODE] [--json]"},
      {{"help", "get"}, kOk, "Usage: vevovurerera get IDS [--edition CODE] [--slow]"},
      {{"help", "help"}, kOk, "Usage: vevovurerera help [COMMAND]"},
      {{"help", "frob"}, kUsage, "unknown command 'frob'; see vevovurerera help --help"},
      {{"help", "reg", "get"},
       kUsage,
       "help takes one COMMAND, not also 'get'; see vevovurerera help --help"},
      {{"get"}, kUsage, "get needs IDS; see vevovurerera get --help"},
      {{"get", "a", "b"}, kUsage, "get takes one IDS, not also 'b'; see vevovurerera get --help"},
      {{"get", "a", "--fast"}, kUsage, "unknown argument '--fast'; see vevovurerera get --help"},
      {{"get", "a", "--edition"},
       kUsage,
       "--edition needs a product code; see vevovurerera get --help"},
      // Every option's value may follow an equals sign; the value is then named as given.
      {{"status", "--edition=Kes trel"},
       kUsage,
       "no edition with product code 'Kes trel' (one of kestrel, merlin, osprey, harrier, "
       "falcon, kite, hobby, saker, lanner, shikra); see vevovurerera status --help"},
      {{"get", "a", "--edition=nope"},
       kUsage,
       "no edition with product code 'nope' (one of kestrel, merlin, osprey, harrier, "
       "falcon, kite, hobby, saker, lanner, shikra); see vevovurerera get --help"},
      {{"quit", "--edition=nope"},
       kUsage,
       "no edition with product code 'nope' and a service window (one of kestrel, merlin, "
       "osprey, harrier, falcon, kite, hobby, saker, lanner); see vevovurerera quit --help"},
      {{"reg", "set", "HKCU", "Software", "v", "1", "--type=qword"},
       kUsage,
       "unknown type 'qword'; use sz, expand_sz, dword or binary; see vevovurerera reg --help"},
      {{"reg", "oem-show"}, kUsage, "reg oem-show takes PRODUCT_CODE; see vevovurerera reg --help"},
      {{"reg", "oem-unset"},
       kUsage,
       "reg oem-unset takes PRODUCT_CODE [SERVICE]; see vevovurerera reg --help"},
      {{"backend", "serve", "--port=x"},
       kUsage,
       "--port takes a port from 0 to 65535, not 'x'; see vevovurerera backend --help"},
      {{"mid", "--yaml"}, kUsage, "unknown argument '--yaml'; see vevovurerera mid --help"},
      {{"mid", "--json", "x"}, kUsage, "unknown argument 'x'; see vevovurerera mid --help"},
      {{"status", "--edition"},
       kUsage,
       "--edition needs a product code; see vevovurerera status --help"},
      {{"status", "--yaml"}, kUsage, "unknown argument '--yaml'; see vevovurerera status --help"},
      {{"reg"}, kUsage, "reg needs a subcommand; see vevovurerera reg --help"},
      {{"reg", "frob"}, kUsage, "unknown reg subcommand 'frob'; see vevovurerera reg --help"},
      {{"reg", "get"}, kUsage, "reg get needs a HIVE; see vevovurerera reg --help"},
      {{"reg", "get", "HKCR", "Software", "v"},
       kUsage,
       "unknown hive 'HKCR'; use HKCU or HKLM; see vevovurerera reg --help"},
      {{"reg", "get", "HKCU", "Software"},
       kUsage,
       "reg get takes HIVE KEY NAME; see vevovurerera reg --help"},
      {{"reg", "get", "HKCU", "Software", "v", "w"},
       kUsage,
       "reg get takes HIVE KEY NAME; see vevovurerera reg --help"},
      {{"reg", "set", "HKCU", "Software", "v"},
       kUsage,
       "reg set takes HIVE KEY NAME VALUE; see vevovurerera reg --help"},
      {{"reg", "set", "HKCU", "Software", "v", "1", "--type"},
       kUsage,
       "--type needs a value; see vevovurerera reg --help"},
      {{"reg", "list", "HKCU"},
       kUsage,
       "reg list takes HIVE KEY [--json]; see vevovurerera reg --help"},
      {{"reg", "list", "HKCU", "Software", "more"},
       kUsage,
       "reg list takes HIVE KEY [--json]; see vevovurerera reg --help"},
      {{"reg", "delete", "HKCU"},
       kUsage,
       "reg delete takes HIVE KEY [NAME]; see vevovurerera reg --help"},
      {{"reg", "oem-set", "kestrel", "vevovurerera_ver"},
       kUsage,
       "reg oem-set takes PRODUCT_CODE SERVICE HOST; see vevovurerera reg --help"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool(c.args);
    std::string what;
    for (const std::string& arg : c.args) {
      // Collects the words of the command line for the failure message, since many rows differ in
      // a single argument.
      what += arg + " ";
    }
    EXPECT_EQ(run.exitCode, c.exitCode) << what << Describe(run);
    if (c.exitCode == kOk) {
      EXPECT_NE(run.out.find(c.text), std::string::npos) << what << Describe(run);
    } else {
      // An exact comparison: more text, such as the help itself or a second line, fails the row.
      EXPECT_EQ(run.err, std::string("vevovurerera: ") + c.text + "\n") << what;
      EXPECT_EQ(run.out, "") << what << "errors go to standard error only";
    }
  }
  // The sandbox makes both folders empty, and the rows above have all run by now, the successful
  // help and version ones included. One file left by one of them is enough to fail.
  EXPECT_TRUE(fs::is_empty(sandbox_.config())) << "no store is made by a wrong command line";
  EXPECT_TRUE(fs::is_empty(sandbox_.machine()));
}

// Whatever a name or value holds, each stays on its line of the listing, and --json gives the
// same values unescaped.
TEST_F(CliTest, ListKeepsOneLinePerValue) {
  const std::string key = "Software\\Awkward";
  // Escaping has to be reversible. The value "lines" holds real line breaks and is listed with a
  // backslash and an n, while the path in "back\slash" holds a real backslash followed by the
  // letter n and is listed with that backslash doubled. Without the doubling the two could not be
  // told apart.
  struct Case {
    const char* name;
    const char* value;
    const char* listed;  // NAME<TAB>TYPE<TAB>VALUE as listed
  } cases[] = {
      {"plain", "v", "plain\tsz\tv"},
      {"tab", "a\tb", "tab\tsz\ta\\tb"},
      {"lines", "one\ntwo\r\n", "lines\tsz\tone\\ntwo\\r\\n"},
      {"back\\slash", "C:\\dir\\n", "back\\\\slash\tsz\tC:\\\\dir\\\\n"},
      {"name\twith tab", "", "name\\twith tab\tsz\t"},
  };
  std::string expected;
  // The expected listing grows in the same order as the values are set, because the tool lists
  // values in the order they were made.
  for (const Case& c : cases) {
    ASSERT_EQ(RunTool({"reg", "set", "HKCU", key, c.name, c.value}).exitCode, kOk) << c.name;
    expected += std::string(c.listed) + "\n";
  }
  // Set after the string values, so its line follows theirs. The subkey made next comes last of
  // all, marked KEY, with the tab in its name escaped as in a value name.
  ASSERT_EQ(RunTool({"reg", "set", "HKCU", key, "count", "7", "--type", "dword"}).exitCode, kOk);
  ASSERT_EQ(RunTool({"reg", "set", "HKCU", key + "\\Sub\tkey", "v", "1"}).exitCode, kOk);
  expected += "count\tdword\t7\nKEY\tSub\\tkey\n";

  ToolRun list = RunTool({"reg", "list", "HKCU", key});
  EXPECT_EQ(list.exitCode, kOk) << Describe(list);
  EXPECT_EQ(list.out, expected);

  ToolRun json = RunTool({"reg", "list", "HKCU", key, "--json"});
  EXPECT_EQ(json.exitCode, kOk) << Describe(json);
  // The backslashes seen here are those of JSON, so a parser gives back the stored text. A dword
  // is a bare number, not a string. The whole text is compared, so the order of members counts as
  // well.
  EXPECT_EQ(json.out,
            "{\"values\":[{\"name\":\"plain\",\"type\":\"sz\",\"value\":\"v\"},"
            "{\"name\":\"tab\",\"type\":\"sz\",\"value\":\"a\\tb\"},"
            "{\"name\":\"lines\",\"type\":\"sz\",\"value\":\"one\\ntwo\\r\\n\"},"
            "{\"name\":\"back\\\\slash\",\"type\":\"sz\",\"value\":\"C:\\\\dir\\\\n\"},"
            "{\"name\":\"name\\twith tab\",\"type\":\"sz\",\"value\":\"\"},"
            "{\"name\":\"count\",\"type\":\"dword\",\"value\":7}],"
            "\"keys\":[\"Sub\\tkey\"]}\n");
}

TEST_F(CliTest, EveryTypeRoundTripsThroughTheStore) {
  using namespace vvr::platform;
  // Each row goes through three checks: `reg set` accepts `input`, `reg get` prints `printed`, and
  // the store holds `storedType` and `storedBytes`. The rows pick the edges: the empty name, empty
  // text, no bytes, the largest dword, and an expandable string that must be stored and printed
  // unexpanded. "010" is decimal ten, not octal eight.
  struct Case {
    const char* hive;
    const char* name;
    const char* typeArg;  // null: the default type
    const char* input;
    const char* printed;
    uint32_t storedType;
    // A dword is stored with its lowest byte first: 0x10 becomes 10 00 00 00. Texts that contain
    // zero bytes need their length spelled out in the table, because a plain literal would end at
    // the first zero.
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
    // A row without a type leaves the option out altogether, which tests the default; the others
    // give it after the value in its one-word form.
    ToolRun set = c.typeArg == nullptr
                      ? RunTool({"reg", "set", c.hive, key, c.name, c.input})
                      : RunTool({"reg", "set", c.hive, key, c.name, c.input, c.typeArg});
    ASSERT_EQ(set.exitCode, kOk) << Describe(set);
    // Success is silent; joining the two streams checks both at once.
    EXPECT_EQ(set.out + set.err, "");
    ToolRun get = RunTool({"reg", "get", c.hive, key, c.name});
    EXPECT_EQ(get.exitCode, kOk) << Describe(get);
    EXPECT_EQ(get.out, std::string(c.printed) + "\n");
    // The table holds the command line's spelling of the hive, while the direct read needs the
    // matching constant.
    const Hive hive = std::string(c.hive) == "HKCU" ? Hive::kCurrentUser : Hive::kLocalMachine;
    RegValue value;
    ASSERT_TRUE(Stored(hive, L"Software\\CliTest", Utf8ToWide(c.name), &value));
    EXPECT_EQ(value.type, c.storedType);
    EXPECT_EQ(value.data, c.storedBytes);
    // The listing checked below is that of HKCU, so the HKLM row must stay out of it although its
    // key has the same path.
    if (hive == Hive::kCurrentUser) {
      const char* typeName = c.storedType == kRegSz         ? "sz"
                             : c.storedType == kRegExpandSz ? "expand_sz"
                             : c.storedType == kRegDword    ? "dword"
                                                            : "binary";
      // The text can be joined without escaping because no row here has a tab, a line break or a
      // backslash in its name or printed value.
      expectedList += std::string(c.name) + "\t" + typeName + "\t" + c.printed + "\n";
    }
  }
  // The subkey serves twice: as the KEY line of the listing, and as something below the key that
  // deleting the key must take along.
  ASSERT_EQ(RunTool({"reg", "set", "HKCU", key + "\\Sub", "v", "1"}).exitCode, kOk);
  ToolRun list = RunTool({"reg", "list", "HKCU", key});
  EXPECT_EQ(list.exitCode, kOk) << Describe(list);
  EXPECT_EQ(list.out, expectedList + "KEY\tSub\n") << "values in the order made, then subkeys";

  // With a name, delete removes that one value. Without one, further down, it removes the key and
  // everything below it, but neither the parent key nor the key of the same path in the other
  // hive.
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
  // One real value in HKCU is the counterpart of the rows: the same key asked for in HKLM must be
  // reported missing, and a wrong value name must be told from a wrong key.
  ASSERT_EQ(RunTool({"reg", "set", "HKCU", "Software\\Present", "here", "1"}).exitCode, kOk);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"reg", "get", "HKCU", "Software\\Missing", "v"}, "no key 'HKCU\\Software\\Missing'"},
      {{"reg", "get", "HKLM", "Software\\Present", "here"}, "no key 'HKLM\\Software\\Present'"},
      {{"reg", "list", "HKCU", "Software\\Missing"}, "no key 'HKCU\\Software\\Missing'"},
      {{"reg", "delete", "HKCU", "Software\\Missing"}, "no key 'HKCU\\Software\\Missing'"},
      {{"reg", "delete", "HKCU", "Software\\Missing", "v"}, "no key 'HKCU\\Software\\Missing'"},
      {{"reg", "get", "HKCU", "Software\\Present", "gone"},
       "no value 'gone' in 'HKCU\\Software\\Present'"},
      {{"reg", "delete", "HKCU", "Software\\Present", "gone"},
       "no value 'gone' in 'HKCU\\Software\\Present'"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool(c.args);
    // A name that does not exist is a failed operation, not a wrong command line, so the code is
    // kFailed and the message carries no pointer to the help.
    EXPECT_EQ(run.exitCode, kFailed) << Describe(run);
    EXPECT_EQ(run.err, std::string("vevovurerera: ") + c.message + "\n") << Describe(run);
  }
  EXPECT_FALSE(KeyExists(Hive::kCurrentUser, L"Software\\Missing"))
      << "a failed delete makes no key";
  // The rows above read from HKLM once, and the checks of this process touch HKCU alone, so a file
  // here could only come from the tool opening a hive for reading.
  EXPECT_FALSE(fs::exists(sandbox_.machine() / "registry.db")) << "reading makes no hive";
}

TEST_F(CliTest, ValuesThatDoNotParseAreRefusedBeforeAnythingIsWritten) {
  // The rows sit just outside what is accepted. 4294967296 is one more than the largest dword,
  // "0x" has a prefix but no digits, "abc" is hexadecimal but of odd length, and "zz" is even but
  // not hexadecimal. A sign or a leading space is refused too, even where the number would fit.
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
    // The value is checked as part of the command line, hence the usage code. The message is
    // searched for, not compared whole, because text may follow it.
    EXPECT_EQ(run.exitCode, kUsage) << Describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << Describe(run);
  }
  EXPECT_FALSE(KeyExists(Hive::kCurrentUser, L"Software\\Refused"));
}

// The machine hive of another user's making: the tool runs as nobody when the test runs as
// root, or against a hive made read-only otherwise.
TEST_F(CliTest, AReadOnlyMachineHiveRefusesChangesAndSaysWhy) {
  // Makes the hive while it can still be written. This value is what the refused commands try to
  // change and what the final read must still find.
  ASSERT_EQ(RunTool({"reg", "set", "HKLM", "Software\\Kestrel\\Desk", "PID", "P-1"}).exitCode, kOk);
  const fs::path hive = sandbox_.machine() / "registry.db";
  // Taken as raw bytes, so the comparison at the end notices a change anywhere in the file, not
  // just in the one value.
  const std::string before = vvr::testing::Sandbox::ReadFile(hive);
  // As nobody the build's own tool may be out of reach (a checkout in a folder of root's
  // alone): the checks run a copy inside the sandbox, which nobody may enter.
  std::string program = VVR_CLI_PATH;
  std::string sanitizerOptions;
  // Permission bits do not hold root back, so a read-only file would prove nothing for it. Root
  // therefore prepares a copy for an unprivileged child, while an ordinary user can run the checks
  // in this process.
  if (RunningAsRoot()) {
    const fs::path copy = sandbox_.Path("bin/vevovurerera");
    fs::create_directories(copy.parent_path());
    fs::copy_file(VVR_CLI_PATH, copy, fs::copy_options::overwrite_existing);
    // To start the copy another user needs both the right to pass through its folder and the right
    // to execute the file, so both are opened up.
    fs::permissions(copy.parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    program = copy.string();
    // ThreadSanitizer's options name the checkout's suppressions file, which must be read too.
    const char* options = getenv("TSAN_OPTIONS");
    const std::string key = "suppressions=";
    // The file is copied only when the variable consists of that single option. The options are
    // separated by colons, so a colon means that more follow and the rest could not be taken as
    // one path.
    if (options != nullptr && std::string_view(options).rfind(key, 0) == 0 &&
        std::string_view(options).find(':') == std::string_view::npos) {
      const fs::path suppressions = sandbox_.Path("bin/tsan.supp");
      // Cuts off the 13 characters of "suppressions=", which leaves the path of the file.
      fs::copy_file(std::string(options).substr(key.size()), suppressions,
                    fs::copy_options::overwrite_existing);
      fs::permissions(suppressions, fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
      sanitizerOptions = key + suppressions.string();
    }
  }
  // Shared by both branches below: it runs either in the unprivileged child or right here. It
  // captures by reference, so `program` and the options must hold their final values before it is
  // called.
  auto checks = [&program, &sanitizerOptions] {
    if (!sanitizerOptions.empty()) {
      setenv("TSAN_OPTIONS", sanitizerOptions.c_str(), 1);  // in the child only
    }
    // `key` is the full name the message must start with, after the program's name. For `oem-set`,
    // which is given a product code and no key, that is the key the override would have been
    // written to.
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
      ToolRun run = RunTool(c.args, program);
      EXPECT_EQ(run.exitCode, kFailed) << Describe(run);
      // Searching backwards from position 0 can match only at the start, so this tests the
      // beginning of the message.
      EXPECT_EQ(run.err.rfind(std::string("vevovurerera: ") + c.key + ": ", 0), 0u)
          << Describe(run);
      EXPECT_NE(run.err.find("run as root"), std::string::npos) << Describe(run);
      // The message ends in a line break, so a count of one means exactly one line.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line";
    }
    ToolRun get = RunTool({"reg", "get", "HKLM", "Software\\Kestrel\\Desk", "PID"}, program);
    EXPECT_EQ(get.exitCode, kOk) << Describe(get);
    EXPECT_EQ(get.out, "P-1\n") << "reading needs no write access";
  };
  // The sandbox's root folder is created for its owner alone. Without the wider rights another
  // user could not even reach the hive, and the checks would fail for that reason instead of the
  // missing write access.
  if (RunningAsRoot()) {
    // Let nobody reach the hive, which stays root's.
    fs::permissions(sandbox_.root(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    ChildProcess child(checks, ChildProcess::User::kUnprivileged);
    EXPECT_EQ(child.Wait(), "");
  } else {
    // The folder loses its write permission as well as the file, so the hive can be neither
    // changed in place nor replaced by a new file. The folder keeps its execute bit, without which
    // the hive could not be opened for reading.
    fs::permissions(hive, fs::perms::owner_read);
    fs::permissions(sandbox_.machine(), fs::perms::owner_read | fs::perms::owner_exec);
    checks();
    // Write access to the folder comes back here; the hive itself stays read-only until the
    // sandbox's destructor adds the owner's rights again and removes it.
    fs::permissions(sandbox_.machine(), fs::perms::owner_all);
  }
  EXPECT_EQ(vvr::testing::Sandbox::ReadFile(hive), before);
}

TEST_F(CliTest, OemSetWritesWhatTheOverrideReads) {
  // Lays out a small product: a host file, and the module's path one folder below it. The path is
  // set for this process, which runs the override's reading side itself, and the earlier one is
  // kept to be put back at the end.
  sandbox_.WriteFile("product/KestrelDesk", "host");
  const std::wstring previous = vvr::platform::SetThisModulePathForTesting(
      Wide(sandbox_.Path("product/VevovuRerera/VevovuRerera.so")));
  ToolRun detail = RunTool({"reg", "oem-set", "kestrel", "vevovurerera_detail", "127.0.0.2"});
  EXPECT_EQ(detail.exitCode, kOk) << Describe(detail);
  ToolRun ver = RunTool({"reg", "oem-set", "kestrel", "vevovurerera_ver", "cdn.example.test"});
  EXPECT_EQ(ver.exitCode, kOk) << Describe(ver);

  COemHostOverride oem;
  // The override is loaded after the tool has written both entries. The test stops here if that
  // fails, since the translations below would mean nothing.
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
  // Walks the values by index until EnumValue fails, which marks the end of the list.
  for (uint32_t i = 0; config->EnumValue(i, &name, &value).ok(); ++i) {
    EXPECT_EQ(name.find(L"vevovurerera"), std::wstring::npos);
    EXPECT_EQ(value.data.find("127.0.0.2"), std::string::npos);
  }

  // Product codes are matched with their case, so "Kestrel" is as unknown as a code that cannot be
  // overridden. Those fail as operations, while an empty service or host is a wrong command line.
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
  // Puts back the module path that was replaced at the top of the test.
  vvr::platform::SetThisModulePathForTesting(previous);
}

// Run twice, the tool gives the same identifiers, and the "mid" record it leaves vouches for
// itself.
TEST_F(CliTest, MidIsStableAcrossRunsAndItsRecordChecksItself) {
  // The whole output must match: 32 lowercase hex digits, then 44, then a hardware object whose
  // content is left open because it depends on the machine. The dot does not match a line break,
  // so the output has to be a single line.
  const std::regex json(
      R"re(\{"mid":"([0-9a-f]{32})","mid2":"([0-9a-f]{44})","hardware":\{.*\}\}\n)re");
  std::string mid;
  std::string mid2;
  // The first run meets an empty store and the second one finds what the first has left, so equal
  // results cover both starting points.
  for (int i = 0; i < 2; ++i) {
    ToolRun run = RunTool({"mid", "--json"});
    ASSERT_EQ(run.exitCode, kOk) << Describe(run);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.out, match, json)) << run.out;
    if (i == 0) {
      // Copied into strings of the test's own, because the match refers to the text of `run.out`,
      // which is gone when this round ends.
      mid = match[1];
      mid2 = match[2];
    } else {
      EXPECT_EQ(match[1], mid);
      EXPECT_EQ(match[2], mid2);
    }
  }
  ToolRun text = RunTool({"mid"});
  EXPECT_EQ(text.exitCode, kOk) << Describe(text);
  // The line end after the identifier belongs to the search, so a longer value that merely starts
  // with the right one does not pass.
  EXPECT_NE(text.out.find("mid               " + mid + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("mid2              " + mid2 + "\n"), std::string::npos) << text.out;

  RegValue record;
  ASSERT_TRUE(Stored(Hive::kLocalMachine, L"Software\\Vantor2\\Hopline", L"mid", &record));
  EXPECT_EQ(record.type, vvr::platform::kRegSz);
  const std::string recordText =
      vvr::platform::WideToUtf8(vvr::platform::Utf16LeToWide(record.data));
  // The record is two halves of 32 characters: the identifier, then a checksum computed from it by
  // Md5HexTwiceFinal. The length is checked first so that the cuts below fall where they should.
  ASSERT_EQ(recordText.size(), 64u) << recordText;
  EXPECT_EQ(recordText.substr(0, 32), mid);
  EXPECT_EQ(recordText.substr(32), Md5HexTwiceFinal(recordText.substr(0, 32)));
  RegValue m2;
  // The second identifier lives under a key of its own and is stored as it is, with no checksum
  // behind it.
  ASSERT_TRUE(Stored(Hive::kLocalMachine, L"SOFTWARE\\ComVantor", L"m2", &m2));
  EXPECT_EQ(m2.data, RegSzBytes(vvr::platform::Utf8ToWide(mid2)));
}

namespace status {

// The files the service keeps for the Kestrel edition, written here as the service would,
// each with one fixed time of last change, shown in UTC.
class StatusTest : public CliTest {
 protected:
  // Set in this process, from which the tool inherits it. Without it the times in the listings
  // would depend on the zone of the machine that runs the test.
  StatusTest() { setenv("TZ", "UTC", 1); }
  ~StatusTest() override { unsetenv("TZ"); }

  // The folder the tool looks in for this edition, below the configuration folder that the
  // sandbox's environment names. The product's own config.ini lies one level higher and is written
  // without this helper.
  fs::path Kept(const std::string& name) const {
    return sandbox_.config() / "Kestrel/VevovuRerera" / name;
  }
  // Takes a full path, as Kept gives it, and makes it relative because WriteFile starts from the
  // sandbox's root.
  void Write(const fs::path& path, const std::string& content) const {
    fs::create_directories(path.parent_path());
    sandbox_.WriteFile(fs::relative(path, sandbox_.root()).string(), content);
    using namespace std::chrono;
    // Must follow the writing, which itself changes the time. The value is 10:05 UTC on 24
    // December 2026, the moment the expected listings show.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(
                                  sys_seconds{sys_days{2026y / 12 / 24} + 10h + 5min}));
  }
  // Every path under the user's folders with its size: what a read-only command must leave as
  // it was. (Looking for the service's window may make the session's runtime folder, which
  // holds nothing of the service's.)
  std::string Tree() const {
    // One line for each entry: a file with its size, a folder with a slash. New, removed or
    // resized files change the text; the machine folder lies outside the home folder and is not
    // covered.
    std::string tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sandbox_.home())) {
      tree += entry.path().string() +
              (entry.is_regular_file() ? " " + std::to_string(entry.file_size()) : "/") + "\n";
    }
    return tree;
  }
};

TEST_F(StatusTest, ShowsWhatTheServiceKeepsAndChangesNothing) {
  // The listing gives this file's size in bytes, so editing the text here means adjusting the 25
  // in both the plain and the JSON expectation.
  Write(Kept("ver.json"), R"({"ids_a":3,"t":30,"t2":5})");
  // An entry's size is that of its JSON text: {"k":[1,2]} is 11 bytes, and "v" is 3 with its
  // quotes. The second name holds a real tab once parsed, which the plain listing has to escape
  // again.
  Write(Kept("cfg.json"), R"({"errno":0,"ids_a":{"k":[1,2]},"x\ty":"v"})");
  // The checksum of a slow entry comes from the member of the same name under "crc32". The entry
  // new_slow has none there and must be shown without one, not left out.
  Write(Kept("slowcfg.json"),
        R"({"errno":0,"ids_a_slow":{"v":1},"new_slow":2,"crc32":{"ids_a_slow":{"o":"84dbe73d"}}})");
  // ids_b is not in the module list: its client waits for nothing.
  Write(Kept("regclient.dat"), "[VevovuRereraIDS]\nids_a=1\nids_b=0\nnot a key\n");
  // The line ends are two bytes long and count towards the size: 16 for the section line and 14
  // for the setting make the 30 shown.
  Write(sandbox_.config() / "Kestrel/config.ini", "[VevovuRerera]\r\nPhpRequest=1\r\n");
  // The reason is shown with the outcome, while the process number in the record does not appear
  // in the listing.
  Write(Kept("netlib.state"),
        "[NetLibrary]\noutcome=refused\nreason=/p/RavArovud.so: not signed by an accepted "
        "signer\npid=12\n");
  // Taken after the last file is written and before the first run, so that a difference at the end
  // can only come from the tool.
  const std::string before = Tree();

  ToolRun run = RunTool({"status", "--edition", "kestrel"});
  EXPECT_EQ(run.exitCode, kNotRunning) << Describe(run);
  EXPECT_EQ(run.err, "");
  const std::string changed = "changed 2026-12-24 10:05:00\n";
  // Compared whole, so the column widths, the order of the files and the escaping are all fixed by
  // this text.
  EXPECT_EQ(run.out,
            "edition          kestrel (KestrelDesk)\n"
            "data folder      " +
                (sandbox_.config() / "Kestrel").string() +
                "\n"
                "service          not running\n"
                "network library: refused: /p/RavArovud.so: not signed by an accepted signer\n"
                "module list URL  http://127.0.0.1:47821/kestrel/cfg_center/mod_list.js\n"
                "detail URL       http://127.0.0.1:47821/cfg/kestrel_detail.php\n"
                "ver.json         ok, 25 bytes, " +
                changed +
                "  ids_a          3\n"
                "  t              30\n"
                "  t2             5\n"
                "cfg.json         ok, 42 bytes, " +
                changed +
                "  ids_a          11 bytes\n"
                "  x\\ty           3 bytes\n"
                "slowcfg.json     ok, 85 bytes, " +
                changed +
                "  ids_a_slow     checksum 84dbe73d\n"
                "  new_slow       no checksum\n"
                "regclient.dat    ok, 44 bytes, " +
                changed +
                "  ids_a          1\n"
                "  ids_b          0 unknown: not in the module list\n"
                "config.ini       ok, 30 bytes, " +
                changed + "  PhpRequest     1\n");

  // Numbers as numbers, flags as booleans, times in ISO 8601 with their offset.
  ToolRun json = RunTool({"status", "--edition", "kestrel", "--json"});
  EXPECT_EQ(json.exitCode, kNotRunning) << Describe(json);
  // Fragments are searched for, so the order between them is not checked. Two neighbouring
  // literals without a comma form one fragment, as in the backend and registrations members.
  for (
      const char* member : {
          R"({"format":1,"edition":"kestrel","host":"KestrelDesk",)",
          R"("running":false,)",
          R"("network_library":{"outcome":"refused","reason":"/p/RavArovud.so: not signed by an accepted signer"},)",
          R"("backend":{"module_list":"http://127.0.0.1:47821/kestrel/cfg_center/mod_list.js",)"
          R"("detail":"http://127.0.0.1:47821/cfg/kestrel_detail.php","oem_override":false},)",
          R"("versions":{"ids_a":3,"t":30,"t2":5},)",
          R"("entries":[{"ids":"ids_a","size":11},{"ids":"x\ty","size":3}],)",
          R"("slow":[{"key":"ids_a_slow","checksum":"84dbe73d"},{"key":"new_slow","checksum":null}],)",
          R"("registrations":[{"ids":"ids_a","expected":true,"known":true},)"
          R"({"ids":"ids_b","expected":false,"known":false}],)",
          R"("php_request":true})",
          R"("state":"ok","size":25,"changed":"2026-12-24T10:05:00+00:00"})",
      }) {
    EXPECT_NE(json.out.find(member), std::string::npos) << member << "\n" << json.out;
  }
  // Compared after both the plain and the JSON run, so it covers the two forms of the command.
  EXPECT_EQ(Tree(), before) << "status only reads";
}

// The times carry the offset of the zone they are shown in.
TEST_F(StatusTest, TimesCarryTheirOffset) {
  Write(Kept("ver.json"), R"({"t":1})");
  // In this notation the sign is reversed: minus 05:30 means five and a half hours ahead of UTC.
  // The 10:05 of the file therefore becomes 15:35 with the offset +05:30. It replaces the UTC that
  // the fixture has set.
  setenv("TZ", "XST-05:30", 1);
  ToolRun json = RunTool({"status", "--edition", "kestrel", "--json"});
  EXPECT_NE(json.out.find(R"("changed":"2026-12-24T15:35:00+05:30")"), std::string::npos)
      << json.out;
}

// The back end the service is sent to, and how to undo an override.
TEST_F(StatusTest, TheOemOverrideIsShownAndCanBeUndone) {
  // Runs `status` afresh and cuts out the two address lines with their line ends, so that a step
  // is judged by where the service would be sent. A label that is not found gives "(none)", which
  // matches no expected text.
  auto urls = [] {
    ToolRun run = RunTool({"status", "--edition", "kestrel"});
    std::string shown;
    for (const char* label : {"module list URL", "detail URL"}) {
      size_t at = run.out.find(label);
      shown += at == std::string::npos ? "(none)\n"
                                       : run.out.substr(at, run.out.find('\n', at) - at + 1);
    }
    return shown;
  };
  const std::string own =
      "module list URL  http://127.0.0.1:47821/kestrel/cfg_center/mod_list.js\n"
      "detail URL       http://127.0.0.1:47821/cfg/kestrel_detail.php\n";
  struct Step {
    std::vector<std::string> args;
    const char* out;    // what the command prints
    const char* shown;  // null: the edition's own addresses
  } steps[] = {
      {{"reg", "oem-show", "kestrel"}, "override\toff\n", nullptr},
      {{"reg", "oem-set", "kestrel", "vevovurerera_ver", "127.0.0.2:41234"},
       "",
       "module list URL  http://127.0.0.2:41234/kestrel/cfg_center/mod_list.js (OEM override)\n"
       "detail URL       http://127.0.0.1:47821/cfg/kestrel_detail.php\n"},
      {{"reg", "oem-set", "kestrel", "vevovurerera_detail", "127.0.0.3"},
       "",
       "module list URL  http://127.0.0.2:41234/kestrel/cfg_center/mod_list.js (OEM override)\n"
       "detail URL       http://127.0.0.3:47821/cfg/kestrel_detail.php (OEM override)\n"},
      {{"reg", "oem-show", "kestrel"},
       "override\ton\nvevovurerera_ver\t127.0.0.2:41234\nvevovurerera_detail\t127.0.0.3\n",
       nullptr},
      {{"reg", "oem-unset", "kestrel", "vevovurerera_ver"},
       "",
       "module list URL  http://127.0.0.1:47821/kestrel/cfg_center/mod_list.js\n"
       "detail URL       http://127.0.0.3:47821/cfg/kestrel_detail.php (OEM override)\n"},
      {{"reg", "oem-show", "kestrel"}, "override\ton\nvevovurerera_detail\t127.0.0.3\n", nullptr},
      {{"reg", "oem-unset", "kestrel"}, "", nullptr},
      {{"reg", "oem-show", "kestrel"}, "override\toff\n", nullptr},
  };
  for (const Step& step : steps) {
    // Names the subcommand in failure messages; several steps share one, so the printed output
    // helps to find the step.
    SCOPED_TRACE(step.args[1]);
    ToolRun run = RunTool(step.args);
    EXPECT_EQ(run.exitCode, kOk) << Describe(run);
    // The showing steps are judged by what they print, the changing ones by their effect on the
    // addresses.
    if (step.args[1] == "oem-show") {
      EXPECT_EQ(run.out, step.out);
    } else {
      EXPECT_EQ(urls(), step.shown != nullptr ? step.shown : own);
    }
  }
  // Undoing the whole override removes the key itself, not just the values in it.
  EXPECT_FALSE(KeyExists(Hive::kLocalMachine,
                         L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App "
                         L"Paths\\KestrelDesk\\oemconfig"));

  // Taking away an override that does not exist is an error, so a mistyped service name does not
  // pass unnoticed.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } refused[] = {
      {{"reg", "oem-unset", "kestrel", "vevovurerera_ver"},
       "vevovurerera: no OEM override for 'vevovurerera_ver' of 'kestrel'\n"},
      {{"reg", "oem-show", "merlin"},
       "vevovurerera: no edition with product code 'merlin' has an OEM executable\n"},
  };
  for (const Case& c : refused) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exitCode, kFailed) << Describe(run);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(StatusTest, MissingFilesAndNoEditionCreateNothing) {
  ToolRun run = RunTool({"status", "--edition", "kestrel"});
  EXPECT_EQ(run.exitCode, kNotRunning) << Describe(run);
  // A file that is absent gets its own line rather than being dropped, and a setting from an
  // absent config.ini is shown as not set.
  for (const char* line : {"ver.json         missing\n", "cfg.json         missing\n",
                           "regclient.dat    missing\n", "  PhpRequest     (not set)\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  }
  EXPECT_FALSE(fs::exists(sandbox_.config() / "Kestrel")) << "no folder is made";

  // The two refusals differ in kind: finding no edition by itself is a failed operation, while
  // naming an unknown one is a wrong command line. Only the beginning of each message is compared,
  // because a list of product codes follows.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* err;
  } cases[] = {
      {{"status"},
       kFailed,
       "vevovurerera: no edition found beside the tool; choose one with "
       "--edition CODE (kestrel, "},
      {{"status", "--edition", "Kestrel"},
       kUsage,
       "vevovurerera: no edition with product code 'Kestrel' (one of kestrel, "},
  };
  for (const Case& c : cases) {
    ToolRun refused = RunTool(c.args);
    EXPECT_EQ(refused.exitCode, c.exitCode) << Describe(refused);
    EXPECT_EQ(refused.err.rfind(c.err, 0), 0u) << Describe(refused);
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  }
}

// `get` prints what a push of the entry carries, read from the cache with no service running.
TEST_F(StatusTest, GetPrintsACachedEntryAsItsClientReceivesIt) {
  // The spaces inside "obj" are deliberate: the entry must come out compact, as {"k":[1,2]}.
  Write(Kept("cfg.json"), R"({"errno":0,"obj":{ "k" : [1, 2] },"text":"a\"b","num":7,"empty":""})");
  Write(Kept("slowcfg.json"), R"({"errno":0,"obj_slow":{"v":"s"},"crc32":{"obj_slow":{"o":"c"}}})");
  // With --slow the tool adds "_slow" to the name, so "text" is looked up as "text_slow" and that
  // is the name in the message. The member "errno" is in the file but is its status, not an entry,
  // and must not be found.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* out;
    const char* err;
  } cases[] = {
      {{"get", "obj"}, kOk, "{\"k\":[1,2]}\n", ""},
      {{"get", "text"}, kOk, "a\\\"b\n", ""},  // a string without its quotes, unescaped nothing
      {{"get", "num"}, kOk, "7\n", ""},
      {{"get", "empty"}, kOk, "\n", ""},
      {{"get", "obj", "--slow"}, kOk, "{\"v\":\"s\"}\n", ""},
      {{"get", "absent"}, kFailed, "", "'absent' is not cached in '"},
      {{"get", "text", "--slow"}, kFailed, "", "'text_slow' is not cached in '"},
      {{"get", "errno"}, kFailed, "", "'errno' is not cached in '"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Adds the edition behind the row's own arguments, because no product lies beside the tool
    // from which it could be detected.
    args.insert(args.end(), {"--edition", "kestrel"});
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[1] << Describe(run);
    EXPECT_EQ(run.out, c.out) << c.args[1];
    // For a successful row the expected beginning is empty and matches whatever is there; the
    // count of zero line ends just below is what checks that no message was printed.
    EXPECT_EQ(run.err.rfind(std::string(c.exitCode == kOk ? "" : "vevovurerera: ") + c.err, 0), 0u)
        << Describe(run);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.exitCode == kOk ? 0 : 1);
  }

  // A cache the service would refuse holds nothing to get.
  Write(Kept("cfg.json"), R"({"errno":7,"obj":1})");
  ToolRun refused = RunTool({"get", "obj", "--edition=kestrel"});
  EXPECT_EQ(refused.exitCode, kFailed) << Describe(refused);
  // With the file gone, the message has to name the full path looked for, unlike the case of a
  // readable file that lacks the entry.
  fs::remove(Kept("slowcfg.json"));
  ToolRun missing = RunTool({"get", "obj", "--slow", "--edition", "kestrel"});
  EXPECT_EQ(missing.exitCode, kFailed) << Describe(missing);
  EXPECT_EQ(missing.err, "vevovurerera: 'obj_slow' is not cached: no readable cache file '" +
                             Kept("slowcfg.json").string() + "'\n");
}

// The data folder is shown as the system names it: a backslash (every separator of a Windows
// path, a plain character of a Linux name) stays one; only a line break or tab is escaped.
TEST_F(StatusTest, TheDataFolderIsShownAsItIs) {
  struct Case {
    const char* folder;  // the user's configuration folder, under the sandbox
    const char* shown;   // how that part of the path is shown
  } cases[] = {
      {"back\\slash", "back\\slash"},
      {"line\nbreak\tand tab", "line\\nbreak\\tand tab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path config = sandbox_.Path(c.folder);
    fs::create_directories(config);
    // The tool inherits this in place of the sandbox's own setting. The sandbox saved the
    // variable's earlier value when it was built and restores it at the end.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ToolRun run = RunTool({"status", "--edition", "kestrel"});
    EXPECT_EQ(run.exitCode, kNotRunning) << Describe(run);
    const std::string line =
        "data folder      " + (sandbox_.root() / c.shown).string() + "/Kestrel\n";
    // The line must start right after the first line break, which makes it the second line of the
    // output. A line that is missing altogether also fails this comparison.
    EXPECT_EQ(run.out.find(line), run.out.find('\n') + 1) << run.out;
  }
}

// The network library's line names its file as the data folder's line does: the path of a
// Windows service, written into the record by the service itself, keeps its single backslashes.
TEST_F(StatusTest, TheNetworkLibraryLineShowsItsPathAsItIs) {
  struct Case {
    const char* record;  // the members of the record after "outcome"
    const char* shown;
  } cases[] = {
      {"outcome=loaded\nlibrary=C:\\Program Files\\Kestrel\\RavArovud.dll\n",
       "network library: loaded: C:\\Program Files\\Kestrel\\RavArovud.dll\n"},
      {"outcome=refused\nreason=network library C:\\K\\RavArovud.dll refused: not signed\tat all\n",
       "network library: refused: network library C:\\K\\RavArovud.dll refused: not signed\\tat "
       "all\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // Completes the row to a whole record with the section name in front and a process number
    // behind.
    Write(Kept("netlib.state"), std::string("[NetLibrary]\n") + c.record + "pid=12\n");
    ToolRun run = RunTool({"status", "--edition", "kestrel"});
    EXPECT_EQ(run.exitCode, kNotRunning) << Describe(run);
    // Searching together with the end of the service line fixes the place of the line and makes
    // sure that nothing stands before it.
    EXPECT_NE(run.out.find("not running\n" + std::string(c.shown)), std::string::npos) << run.out;
  }
}

// A file the service could not use is named for what is wrong with it; the others still show.
TEST_F(StatusTest, DamagedFilesAreShownAsSuch) {
  // The rows keep one kind of damage apart from the next: no JSON, JSON of the wrong shape, a
  // member of the wrong type, an empty file, text after the object. The large file is exactly
  // 0x500000 bytes, which is 5 MiB, so it tests the limit itself and not a size beyond it.
  struct Case {
    const char* file;
    // A string with its own length, because the last row has a zero byte in the middle: 13 bytes
    // in all, of which a plain literal would keep 11.
    std::string content;
    const char* shown;  // the file's line up to its size
  } cases[] = {
      {"ver.json", "not json", "ver.json         corrupt: not JSON, "},
      {"ver.json", "[1,2]", "ver.json         corrupt: not a JSON object, "},
      {"ver.json", R"({"a":1,"b":"2"})", "ver.json         corrupt: member 'b' is not a number, "},
      {"ver.json", "", "ver.json         empty, 0 bytes"},
      {"cfg.json", R"({"a":1})", "cfg.json         corrupt: \"errno\" is missing or not 0, "},
      {"cfg.json", R"({"errno":7,"a":1})",
       "cfg.json         corrupt: \"errno\" is missing or not 0, "},
      {"cfg.json", std::string(0x500000, ' '),
       "cfg.json         too large: the service does not read a file of 5 MiB or more, "},
      {"slowcfg.json", R"({"errno":0,"a":1} x)",
       "slowcfg.json     corrupt: text after the JSON object, "},
      {"slowcfg.json", R"({"errno":0,"a":1,"crc32":[1]})",
       "slowcfg.json     corrupt: \"crc32\" is not an object, "},
      {"slowcfg.json", std::string("{\"errno\":0,\0}", 13), "slowcfg.json     corrupt: "},
  };
  for (const Case& c : cases) {
    // Shortened to 40 characters, since one row is 5 MiB of spaces.
    SCOPED_TRACE(std::string(c.file) + ": " + c.content.substr(0, 40));
    Write(Kept(c.file), c.content);
    ToolRun run = RunTool({"status", "--edition", "kestrel"});
    // A damaged file does not change the exit code, which still speaks of the service alone.
    EXPECT_EQ(run.exitCode, kNotRunning) << Describe(run);
    // The line break in front ties the match to the start of a line.
    EXPECT_NE(run.out.find(std::string("\n") + c.shown), std::string::npos) << run.out;
    // Removed again so that the next row has only its own file to be judged by.
    fs::remove(Kept(c.file));
  }
}

}  // namespace status

}  // namespace
