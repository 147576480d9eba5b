// `vevovurerera status` over the files a real run of the service left, while it runs and after
// it stopped.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace vvr::testing {
namespace {

// status's exit codes: 0 while the service runs, 3 when it does not.
constexpr int kRunning = 0;
constexpr int kNotRunning = 3;

class StatusTest : public E2eTest {
 protected:
  JsonTree Status(int exitCode) {
    std::string out;
    EXPECT_EQ(RunCli({"status", "--edition", "kestrel", "--json"}, &out), exitCode);
    return ParseJson(out);
  }
};

// About 5 s.
TEST_F(StatusTest, ShowsTheEditionEntriesRegistrationsAndDownloadFlagOfARun) {
  backend().WriteModuleList(R"({"a":3,"n":1,"t":1,"t2":10})");
  backend().WriteEntry("a", R"({"v":"aa"})");
  backend().WriteEntry("n", R"([1])");
  WriteServiceFile("regclient.dat", "[VevovuRereraIDS]\na=1\n");
  StartBackend();
  StartHost();
  // "n" is new: the service adds it to the registration file.
  std::unique_ptr<StubProcess> n = StartStub("sn", "n");
  ASSERT_TRUE(WaitForLog("end register client [n]"));
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::optional<Push> pushed = a->NextPush();
  ASSERT_TRUE(pushed.has_value());
  ASSERT_TRUE(n->NextPush().has_value());
  // An ids string the module list does not hold is named in the log and in status.
  std::unique_ptr<StubProcess> typo = StartStub("st", "typo");
  ASSERT_TRUE(WaitForLog("register client [typo]: not in the module list"));

  JsonTree running = Status(kRunning);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(MemberText(running.get(), "running"), "true");
  EXPECT_EQ(MemberText(running.get(), "network_library"),
            R"({"outcome":"loaded","library":")" + sandbox_.Path("product/RavArovud.so").string() +
                R"("})");
  EXPECT_EQ(MemberText(running.get(), "backend"),
            R"({"module_list":"http://127.0.0.1:)" + std::to_string(backend().port()) +
                R"(/kestrel/cfg_center/mod_list.js","detail":"http://127.0.0.1:)" +
                std::to_string(backend().port()) +
                R"(/cfg/kestrel_detail.php","oem_override":true})");
  StopHost();

  // What `get` prints from the cache is what the client received.
  std::string got;
  EXPECT_EQ(RunCli({"get", "a", "--edition", "kestrel"}, &got), 0);
  EXPECT_EQ(got, pushed->data + "\n");

  JsonTree status = Status(kNotRunning);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(MemberText(status.get(), "edition"), "kestrel");
  EXPECT_EQ(MemberText(status.get(), "host"), "KestrelDesk");
  EXPECT_EQ(MemberText(status.get(), "running"), "false");
  EXPECT_EQ(MemberText(status.get(), "versions"), R"({"a":3,"n":1,"t":1,"t2":10})");
  EXPECT_EQ(MemberText(status.get(), "entries"), R"([{"ids":"a","size":10},{"ids":"n","size":3}])");
  EXPECT_EQ(MemberText(status.get(), "registrations"),
            R"([{"ids":"a","expected":true,"known":true},{"ids":"n","expected":true,"known":true},)"
            R"({"ids":"typo","expected":true,"known":false}])");
  EXPECT_EQ(MemberText(status.get(), "php_request"), "false");
  const cJSON* files = cJSON_GetObjectItemCaseSensitive(status.get(), "files");
  std::vector<std::string> states;
  for (const cJSON* file = files != nullptr ? files->child : nullptr; file != nullptr;
       file = file->next) {
    states.push_back(MemberText(file, "name") + " " + MemberText(file, "state"));
  }
  // No slow request came in this short run.
  EXPECT_EQ(states, (std::vector<std::string>{"ver.json ok", "cfg.json ok", "slowcfg.json missing",
                                              "regclient.dat ok", "config.ini ok"}));

  std::string text;
  EXPECT_EQ(RunCli({"status", "--edition", "kestrel"}, &text), kNotRunning);
  EXPECT_NE(text.find("service          not running"), std::string::npos) << text;
  EXPECT_NE(text.find("  typo           1 unknown: not in the module list\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  PhpRequest     0"), std::string::npos) << text;
}

}  // namespace
}  // namespace vvr::testing
