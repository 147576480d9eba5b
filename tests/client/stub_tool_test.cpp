// `vevovurerera stub` run as a real process against a service-role channel peer: what it
// registers, the JSON lines it prints, how it ends (count, timeout, signals) and the edition
// it talks to.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ipc_message.h"
#include "platform/text.h"
#include "tests/ipc/channel_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using vvr::testing::ChannelPeer;
using vvr::testing::LineProcess;

// These mirror the tool's exit codes. kOk covers a reached count and also a signal, provided that
// a requested unregistration was sent. kUsage is for a malformed command line, kFailed for a
// well-formed one whose work could not be done. kTimeout takes precedence over kFailed when both a
// timeout and a lost unregistration occur.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kTimeout = 3;

// These have to equal StartService's default names, or the tool would wait for a window that the
// peer never opens. Giving them also spares the tool the search for an edition, which fails where
// the test binary lies.
const std::vector<std::string> kNamed = {"--class", "VvrToolMain", "--prefix", "VvrToolStub_"};

// The window names go after the case's own arguments. Passing an empty `more` leaves them out, so
// that the tool has to find its edition itself.
std::vector<std::string> Args(std::vector<std::string> args,
                              const std::vector<std::string>& more = kNamed) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Copies the message from its header through its full size, the form Push takes. The optional is
// dereferenced unchecked, so the builder must have produced a message.
std::string Bytes(const std::optional<IPC::Message>& message) {
  return std::string(message->header(), message->size());
}

// Both callers keep the block alive for as long as they read the message made from it.
IPC::Message View(const std::string& block) {
  return IPC::Message(block.data(), static_cast<int>(block.size()));
}

// Holds at most one service peer. Tests choose when it starts, since several depend on the tool
// running before, without or after it.
class StubToolTest : public vvr::testing::SandboxTest {
 protected:
  ChannelPeer& StartService(const wchar_t* mainClass = L"VvrToolMain",
                            const wchar_t* prefix = L"VvrToolStub_") {
    // emplace destroys an earlier peer before it builds the next, so a test may call this once per
    // round without two services competing for the same window name.
    service_.emplace(ChannelPeer::Options{true, mainClass, prefix, L"", ""});
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_TRUE(service_->open());
    return *service_;
  }
  // The next message at the service, read as a registration-type message.
  vvr::ipc::ClientIds NextIds(uint32_t type) {
    // If nothing arrives in time or parsing fails, the failure is recorded and the test goes on
    // with whatever `ids` holds. Any type other than MSG_REG_CLIENT is parsed as an
    // unregistration.
    vvr::ipc::ClientIds ids;
    std::optional<std::string> block = service_->Receive(10s);
    EXPECT_TRUE(block.has_value()) << "nothing reached the service";
    if (block) {
      IPC::Message message = View(*block);
      EXPECT_EQ(message.type(), type);
      bool parsed = type == MSG_REG_CLIENT ? vvr::ipc::ParseRegClient(message, &ids)
                                           : vvr::ipc::ParseUnregClient(message, &ids);
      EXPECT_TRUE(parsed);
    }
    return ids;
  }

  // Empty until StartService runs, so a test that starts no service must not dereference it.
  std::optional<ChannelPeer> service_;
};

TEST_F(StubToolTest, PrintsOneJsonLinePerPushAndExitsAfterCount) {
  StartService();
  // The count equals the three pushes below, so the third one ends the run without a signal or
  // timeout.
  LineProcess tool(VVR_CLI_PATH, Args({"stub", "--stub-id", "S1", "--ids", "ids_1", "--param",
                                       "b=2", "--param", "a=x=y", "--count", "3"}));
  vvr::ipc::ClientIds registered = NextIds(MSG_REG_CLIENT);
  EXPECT_EQ(registered.stub, L"S1");
  EXPECT_EQ(registered.ids, L"ids_1");
  // Parameters follow the registration in command-line order, "b" before "a", not sorted. Only the
  // first '=' splits, so "a=x=y" gives the key "a" and the value "x=y".
  for (auto [key, value] : {std::pair{L"b", L"2"}, std::pair{L"a", L"x=y"}}) {
    vvr::ipc::ClientParam param;
    std::optional<std::string> block = service_->Receive(10s);
    ASSERT_TRUE(block);
    ASSERT_TRUE(vvr::ipc::ParseAddClientParam(View(*block), &param));
    EXPECT_EQ(param.stub, L"S1");
    EXPECT_EQ(param.ids, L"ids_1");
    EXPECT_EQ(param.key, key);
    EXPECT_EQ(param.value, value);
  }

  const std::string awkward("q\"b\\n\nt\t\x01\xe4\xb8\xad\0z\xff", 15);
  ASSERT_TRUE(service_->Push(Bytes(vvr::ipc::BuildPushCfg(L"S1", L"ids_1", 3, awkward))));
  ASSERT_TRUE(service_->Push(Bytes(vvr::ipc::BuildPushSlowCfg(L"S1", L"ids_1", 2, "{\"a\":1}"))));
  ASSERT_TRUE(service_->Push(Bytes(vvr::ipc::BuildPushCfg(L"S1", L"ids_1", 1, ""))));
  const char* expected[] = {
      "{\"type\":4,\"stub\":\"S1\",\"ids\":\"ids_1\",\"event\":3,"
      "\"data\":\"q\\\"b\\\\n\\nt\\t\\u0001\xe4\xb8\xad\\u0000z\xef\xbf\xbd\"}",
      "{\"type\":5,\"stub\":\"S1\",\"ids\":\"ids_1\",\"event\":2,\"data\":\"{\\\"a\\\":1}\"}",
      "{\"type\":4,\"stub\":\"S1\",\"ids\":\"ids_1\",\"event\":1,\"data\":\"\"}",
  };
  for (const char* line : expected) {
    EXPECT_EQ(tool.ReadLine(10s).value_or("(nothing)"), line);
  }
  EXPECT_EQ(tool.Wait(10s), kOk) << tool.ErrorOutput();
  EXPECT_FALSE(tool.ReadLine(1s).has_value());
}

// A timeout has an exit code of its own and says what arrived before it, with a count and
// without one (then there is no "of N").
TEST_F(StubToolTest, ATimeoutHasAnExitCodeOfItsOwnAndSaysWhatArrived) {
  struct Case {
    std::vector<std::string> count;
    const char* message;
  } cases[] = {
      {{"--count", "2"}, "vevovurerera: timed out after 0.5 s: 1 of 2 pushes received\n"},
      {{}, "vevovurerera: timed out after 0.5 s: 1 push received\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    StartService();
    std::vector<std::string> args = {"stub", "--stub-id", "S1", "--ids", "i", "--timeout=0.5"};
    args.insert(args.end(), c.count.begin(), c.count.end());
    LineProcess tool(VVR_CLI_PATH, Args(args));
    NextIds(MSG_REG_CLIENT);
    ASSERT_TRUE(service_->Push(Bytes(vvr::ipc::BuildPushCfg(L"S1", L"i", 3, "one"))));
    EXPECT_TRUE(tool.ReadLine(10s).has_value());
    EXPECT_EQ(tool.Wait(10s), kTimeout);
    EXPECT_EQ(tool.ErrorOutput(), c.message);
  }
}

TEST_F(StubToolTest, ASignalEndsItAndUnregisterIsSentBeforeTheExit) {
  struct Case {
    const char* what;
    int signal;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService();
    // With neither --count nor --timeout, the signal is the only thing that ends this run.
    LineProcess tool(VVR_CLI_PATH,
                     Args({"stub", "--stub-id", "S2", "--ids", "ids_2", "--unregister"}));
    // Waiting for the registration ensures that the signal meets a registered stub, which has
    // something to unregister.
    NextIds(MSG_REG_CLIENT);
    tool.Signal(c.signal);
    vvr::ipc::ClientIds gone = NextIds(MSG_UNREG_CLIENT);
    EXPECT_EQ(gone.stub, L"S2");
    EXPECT_EQ(gone.ids, L"ids_2");
    EXPECT_EQ(tool.Wait(10s), kOk) << tool.ErrorOutput();
  }
}

TEST_F(StubToolTest, AnUnregistrationThatCannotBeSentFailsTheRun) {
  // No service is started here, so the unregistration has nowhere to go. The timeout's exit code
  // still stands, and the loss shows only on standard error.
  LineProcess tool(VVR_CLI_PATH, Args({"stub", "--stub-id", "S3", "--ids", "i", "--unregister",
                                       "--timeout", "0.2"}));
  EXPECT_EQ(tool.Wait(20s), kTimeout);
  EXPECT_NE(tool.ErrorOutput().find("the unregistration of 'i' could not be sent"),
            std::string::npos)
      << tool.ErrorOutput();
}

TEST_F(StubToolTest, AnUnregistrationLostWithTheServiceFailsTheRun) {
  StartService();
  LineProcess tool(VVR_CLI_PATH,
                   Args({"stub", "--stub-id", "S4", "--ids", "ids_4", "--unregister"}));
  NextIds(MSG_REG_CLIENT);
  // The host ends: its window is withdrawn, and no other service comes.
  EXPECT_EQ(service_->Quit(), 0);
  // The signal must follow Quit, or the unregistration could still be delivered. The same signal
  // with a live service exits with kOk; here the lost message turns it into kFailed.
  tool.Signal(SIGTERM);
  EXPECT_EQ(tool.Wait(20s), kFailed);
  EXPECT_NE(tool.ErrorOutput().find("the unregistration of 'ids_4' could not be sent"),
            std::string::npos)
      << tool.ErrorOutput();
}

// Started before the service, the stub says once what it waits for, then registers as soon as
// the service's window appears.
TEST_F(StubToolTest, SaysOnceThatItWaitsForTheService) {
  LineProcess tool(VVR_CLI_PATH, Args({"stub", "--stub-id", "S4", "--ids", "w", "--count", "1"}));
  // Output on standard error proves that the tool looked before the service existed. Starting the
  // service sooner could let the tool find the window at once and print nothing.
  ASSERT_TRUE(vvr::testing::Eventually([&] { return !tool.ErrorOutput().empty(); }));
  StartService();
  EXPECT_EQ(NextIds(MSG_REG_CLIENT).stub, L"S4");
  ASSERT_TRUE(service_->Push(Bytes(vvr::ipc::BuildPushCfg(L"S4", L"w", 1, "late"))));
  EXPECT_TRUE(tool.ReadLine(10s).has_value());
  EXPECT_EQ(tool.Wait(10s), kOk);
  // Comparing the whole text, not searching in it, is what proves that the notice appeared only
  // once.
  EXPECT_EQ(tool.ErrorOutput(),
            "vevovurerera: waiting for the service: no window 'VvrToolMain' exists yet\n");
}

TEST_F(StubToolTest, WrongCommandLinesAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;  // on standard error, or on standard output for help
  } cases[] = {
      {{"stub", "--help"}, kOk, "Exit codes:\n  0  after N pushes"},
      {{"stub", "--help"}, kOk, "  3  the timeout passed first\n"},
      {{"stub", "--ids", "i"}, kUsage, "stub needs --stub-id ID"},
      {{"stub", "--stub-id", "s"}, kUsage, "stub needs --ids IDS"},
      {{"stub", "--stub-id", "s", "--ids", "i", "--count", "0"},
       kUsage,
       "--count takes a whole number of at least 1, not '0'"},
      {{"stub", "--stub-id", "s", "--ids", "i", "--count", "2x"},
       kUsage,
       "--count takes a whole number"},
      {{"stub", "--stub-id", "s", "--ids", "i", "--timeout", "-1"},
       kUsage,
       "--timeout takes a positive number of seconds, not '-1'"},
      {{"stub", "--stub-id", "s", "--ids", "i", "--param", "=v"},
       kUsage,
       "--param takes KEY=VALUE with a non-empty KEY, not '=v'"},
      {{"stub", "--stub-id", "s", "--ids", "i", "--param", "novalue"},
       kUsage,
       "--param takes KEY=VALUE"},
      {{"stub", "--stub-id", "s", "--ids", "i", "--class", "C"},
       kUsage,
       "--class and --prefix go together"},
      {{"stub", "--stub-id", "s", "--ids", "i", "--edition", "kestrel", "--class", "C", "--prefix",
        "P"},
       kUsage,
       "--edition and --class/--prefix exclude each other"},
      {{"stub", "--stub-id", "s", "--ids", "i", "--count"}, kUsage, "--count needs a value"},
      {{"stub", "--stub-id", "s", "--ids", "i", "--frob"}, kUsage, "unknown argument '--frob'"},
      {{"stub", "--stub-id", "s", "--ids", "i", "--edition", "nosuch"},
       kFailed,
       "cannot open stub 's': no edition with product code 'nosuch' and window names; choose "
       "one with --edition CODE (kestrel, "},
      {{"stub", "--stub-id", "s", "--ids", "i"},
       kFailed,
       "cannot open stub 's': no edition found beside the tool and no window names given; "
       "choose one with --edition CODE (kestrel, "},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& arg : c.args) {
      what += arg + " ";
    }
    // The arguments go in without Args, because the added --class and --prefix would complete or
    // contradict the very combinations under test.
    LineProcess tool(VVR_CLI_PATH, c.args);
    std::string out;
    while (std::optional<std::string> line = tool.ReadLine(10s)) {
      // ReadLine drops the line break, and the help cases search for text that spans lines, so it
      // is put back.
      out += *line + "\n";
    }
    EXPECT_EQ(tool.Wait(10s), c.exitCode) << what;
    std::string shown = c.exitCode == kOk ? out : tool.ErrorOutput();
    EXPECT_NE(shown.find(c.message), std::string::npos) << what << "\n" << shown;
    // A failure has to fit on a single line of standard error. Only usage errors must also point
    // to the help.
    if (c.exitCode != kOk) {
      EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << what << "one line:\n" << shown;
    }
    if (c.exitCode == kUsage) {
      EXPECT_NE(shown.find("; see vevovurerera stub --help\n"), std::string::npos) << shown;
    }
  }
}

TEST_F(StubToolTest, TheEditionComesFromTheToolsPlaceOrItsProductCode) {
  // One service with the edition's window names serves both rounds; a tool that picked other names
  // would never register here.
  StartService(L"KestrelVevovuRereraWndClassName", L"KestrelVevovuRereraStubPrefixWndClassName_");
  // Installed beside the service library, one folder below the product's host executable.
  sandbox_.WriteFile("product/KestrelDesk", "");
  std::filesystem::path installed = sandbox_.Path("product/VevovuRerera/vevovurerera");
  // copy_file does not create missing folders.
  std::filesystem::create_directories(installed.parent_path());
  std::filesystem::copy_file(VVR_CLI_PATH, installed);
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> selection;
  } cases[] = {
      {"installed in the product", installed.string(), {}},
      {"by product code", VVR_CLI_PATH, {"--edition", "kestrel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case passes no selection at all, so only the location of the copied program can
    // lead to the edition. The second runs the original binary, which needs the product code.
    LineProcess tool(c.program,
                     Args({"stub", "--stub-id", "K", "--ids", "k", "--count", "1"}, c.selection));
    // The stubs run without --unregister, so the first leaves no message behind that the second
    // round would read in place of its own registration.
    vvr::ipc::ClientIds registered = NextIds(MSG_REG_CLIENT);
    EXPECT_EQ(registered.stub, L"K");
    ASSERT_TRUE(service_->Push(Bytes(vvr::ipc::BuildPushCfg(L"K", L"k", 1, "kestrel cfg"))));
    EXPECT_EQ(tool.ReadLine(10s).value_or(""),
              "{\"type\":4,\"stub\":\"K\",\"ids\":\"k\",\"event\":1,\"data\":\"kestrel cfg\"}");
    EXPECT_EQ(tool.Wait(10s), kOk) << tool.ErrorOutput();
  }
}

}  // namespace
