// `vevovurerera status` over the files a real run of the service left, while it runs and after
// it stopped.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace vvr::testing {
namespace {

class StatusTest : public E2eTest {
 protected:
  // Runs the command in its JSON form and hands the parsed result to the caller, who has to check
  // it for null before reading members. A non-zero exit is recorded as a failure but does not end
  // the test.
  Json Status() {
    std::string out;
    EXPECT_EQ(RunCli({"status", "--edition", "kestrel", "--json"}, &out), 0);
    return ParseJson(out);
  }
};

// About 5 s.
TEST_F(StatusTest, ShowsTheEditionEntriesRegistrationsAndDownloadFlagOfARun) {
  backend().WriteModuleList(R"({"a":3,"n":1,"t":1,"t2":10})");
  backend().WriteEntry("a", R"({"v":"aa"})");
  backend().WriteEntry("n", R"([1])");
  // Naming "a" as a client of the last run lets the start end its wait when "a" registers, instead
  // of holding for a full minute.
  WriteServiceFile("regclient.dat", "[VevovuRereraIDS]\na=1\n");
  StartBackend();
  StartHost();
  // "n" is new: the service adds it to the registration file.
  std::unique_ptr<StubProcess> n = StartStub("sn", "n");
  // "n" has to be registered before "a" appears: the return of "a" ends the wait, and the download
  // should then cover both clients.
  ASSERT_TRUE(WaitForLog("end register client [n]"));
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  ASSERT_TRUE(a->NextPush().has_value());
  ASSERT_TRUE(n->NextPush().has_value());

  Json running = Status();
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(MemberText(running.get(), "running"), "true");
  StopHost();

  Json status = Status();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(MemberText(status.get(), "edition"), "kestrel");
  EXPECT_EQ(MemberText(status.get(), "host"), "KestrelDesk");
  EXPECT_EQ(MemberText(status.get(), "running"), "false");
  EXPECT_EQ(MemberText(status.get(), "versions"), R"({"a":3,"n":1,"t":1,"t2":10})");
  // The size is the length of the entry's JSON text: {"v":"aa"} has 10 characters and [1] has 3.
  EXPECT_EQ(MemberText(status.get(), "entries"), R"([{"ids":"a","size":10},{"ids":"n","size":3}])");
  EXPECT_EQ(MemberText(status.get(), "registrations"),
            R"([{"ids":"a","value":"1"},{"ids":"n","value":"1"}])");
  EXPECT_EQ(MemberText(status.get(), "php_request"), "0");
  const cJSON* files = cJSON_GetObjectItemCaseSensitive(status.get(), "files");
  std::vector<std::string> states;
  // A report without "files" leaves the list empty, so the comparison below fails instead of a
  // null pointer being read. The order of the array counts too.
  for (const cJSON* file = files != nullptr ? files->child : nullptr; file != nullptr;
       file = file->next) {
    states.push_back(MemberText(file, "name") + " " + MemberText(file, "state"));
  }
  // No slow request came in this short run.
  EXPECT_EQ(states, (std::vector<std::string>{"ver.json ok", "cfg.json ok", "slowcfg.json missing",
                                              "regclient.dat ok", "config.ini ok"}));

  std::string text;
  EXPECT_EQ(RunCli({"status", "--edition", "kestrel"}, &text), 0);
  EXPECT_NE(text.find("service          not running"), std::string::npos) << text;
  EXPECT_NE(text.find("  PhpRequest     0"), std::string::npos) << text;
}

}  // namespace
}  // namespace vvr::testing
