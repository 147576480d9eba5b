// The service with its clients, all as real processes: a host from the build's edition tree,
// two `vevovurerera stub` clients and the reference back end on a port of its own, reached
// through the edition's OEM host override. What the clients register reaches the
// registration file and the request bodies, the answers reach the clients as pushes, and the
// slow configuration's checksum goes back with the next slow request.

#include <cjson/cJSON.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_tree.h"
#include "platform/profile.h"
#include "tests/ipc/channel_peer.h"
#include "tests/mainwnd/service_fixture.h"
#include "tests/support/sandbox.h"

namespace vvr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTrees = VVR_EDITION_TREES;
const std::string kCli = VVR_CLI_PATH;

std::string Print(const cJSON* json) {
  char* text = cJSON_PrintUnformatted(json);
  std::string printed = text != nullptr ? text : "";
  cJSON_free(text);
  return printed;
}

std::vector<std::string> MemberNames(const cJSON* object) {
  std::vector<std::string> names;
  for (const cJSON* member = object != nullptr ? object->child : nullptr; member != nullptr;
       member = member->next) {
    names.emplace_back(member->string);
  }
  return names;
}

// Runs a command to its end; its exit code.
int RunToEnd(const std::vector<std::string>& args) {
  LineProcess process(kCli, args);
  int code = process.Wait(30s);
  EXPECT_EQ(code, 0) << args[0] << ": " << process.ErrorOutput();
  return code;
}

class ServiceClientsTest : public ::testing::Test {
 protected:
  ServiceClientsTest() {
    fs::copy(kTrees / "kestrel", sandbox_.Path("product"), fs::copy_options::recursive);
    sandbox_.WriteFile("home/.config/Kestrel/Log/VevovuRerera.log.on", "");
  }
  ~ServiceClientsTest() override {
    if (backend_ != nullptr) {
      backend_->Signal(SIGTERM);
      backend_->Wait(10s);
    }
  }

  // The back end on a free port, and the edition's two back-end services sent to it: an
  // override with a port of its own replaces the URL's.
  void StartBackend() {
    backend_ = std::make_unique<LineProcess>(
        kCli, std::vector<std::string>{"backend", "serve", sandbox_.Path("backend").string(),
                                       "--port", "0"});
    std::optional<std::string> address = backend_->ReadUntil("listening on ", 20s);
    ASSERT_TRUE(address.has_value()) << backend_->ErrorOutput();
    for (const char* service : {"vevovurerera_ver", "vevovurerera_detail"}) {
      ASSERT_EQ(RunToEnd({"reg", "oem-set", "kestrel", service, *address}), 0);
    }
  }

  std::unique_ptr<LineProcess> Stub(const std::string& id, const std::string& ids,
                                    const std::vector<std::string>& params) {
    std::vector<std::string> args = {"stub", "--stub-id", id, "--ids", ids, "--edition", "kestrel"};
    for (const std::string& param : params) {
      args.insert(args.end(), {"--param", param});
    }
    return std::make_unique<LineProcess>(kCli, args);
  }

  std::string Log() const {
    return Sandbox::ReadFile(sandbox_.config() / "Kestrel/Log/KestrelDesk_cfgcenter.log");
  }
  bool WaitForLog(const std::string& text, int timeoutMs = 20000) const {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
  }

  // The bodies of the back end's POST requests so far, parsed, in order.
  std::vector<JsonTree> Bodies() const {
    std::vector<JsonTree> bodies;
    std::string log = Sandbox::ReadFile(sandbox_.Path("backend/requests.log"));
    size_t start = 0;
    for (size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
      JsonTree line(cJSON_ParseWithLength(log.data() + start, end - start));
      start = end + 1;
      const cJSON* method = cJSON_GetObjectItemCaseSensitive(line.get(), "method");
      const cJSON* body = cJSON_GetObjectItemCaseSensitive(line.get(), "body");
      if (cJSON_IsString(method) && std::string(method->valuestring) == "POST" &&
          cJSON_IsString(body)) {
        bodies.emplace_back(cJSON_Parse(body->valuestring));
      }
    }
    return bodies;
  }
  // The slow bodies (those naming "app") and the all bodies, in order.
  std::vector<std::string> BodyData(bool slow) const {
    std::vector<std::string> data;
    for (const JsonTree& body : Bodies()) {
      if ((cJSON_GetObjectItemCaseSensitive(body.get(), "app") != nullptr) == slow) {
        data.push_back(Print(cJSON_GetObjectItemCaseSensitive(body.get(), "data")));
      }
    }
    return data;
  }

  // The next push a stub printed, parsed; null when none came in time.
  static JsonTree NextPush(LineProcess& stub) {
    std::optional<std::string> line = stub.ReadLine(20s);
    return JsonTree(line ? cJSON_Parse(line->c_str()) : nullptr);
  }
  static std::string Member(const JsonTree& push, const char* name) {
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(push.get(), name);
    return cJSON_IsString(value) ? value->valuestring : Print(value);
  }

  Sandbox sandbox_;
  std::unique_ptr<LineProcess> backend_;
};

TEST_F(ServiceClientsTest, RegistrationsReachTheFileTheBodiesAndThePushes) {
  sandbox_.WriteFile("backend/mod_list.js", R"({"a":1,"c":1,"t":1,"t2":10})");
  sandbox_.WriteFile("backend/entries/a.json", R"("hello")");
  sandbox_.WriteFile("backend/entries/c.json", R"({"x":1})");
  sandbox_.WriteFile("backend/slow/a_slow.json", "123456789");  // checksum cbf43926
  sandbox_.WriteFile("backend/slow/c_slow.json", R"({"s":2})");
  // "a" ran here before: the start waits for it, and for nothing longer once it is back.
  sandbox_.WriteFile("home/.config/Kestrel/VevovuRerera/regclient.dat", "[VevovuRereraIDS]\na=1\n");
  ASSERT_EQ(RunToEnd({"reg", "set", "HKCU", "SOFTWARE\\Norvale", "slowcfg_test", "2000", "--type",
                      "dword"}),
            0);
  StartBackend();

  LineProcess host(sandbox_.Path("product/KestrelDesk").string(), {});
  ASSERT_TRUE(WaitForLog("SetTimer to check verison cfg")) << host.ErrorOutput();
  // A new client first, with parameters out of key order; then the one the start waits for.
  std::unique_ptr<LineProcess> second = Stub("s2", "c", {"k2=v2", "k1=v1"});
  ASSERT_TRUE(WaitForLog("stub[s2] client[c] add k1=v1"));
  std::unique_ptr<LineProcess> first = Stub("s1", "a", {});

  JsonTree push = NextPush(*first);
  ASSERT_NE(push, nullptr) << "no push reached s1";
  EXPECT_EQ(Print(push.get()), R"({"type":4,"stub":"s1","ids":"a","event":3,"data":"hello"})");
  push = NextPush(*second);
  ASSERT_NE(push, nullptr) << "no push reached s2";
  EXPECT_EQ(Print(push.get()), R"({"type":4,"stub":"s2","ids":"c","event":3,"data":"{\"x\":1}"})");
  EXPECT_NE(Log().find("CMainWnd::StartUpdAllCfgThreadProc, Signal to StartUpdateAllConfig"),
            std::string::npos);

  // The slow configuration, 2 s after the first registration and every 2 s from then on.
  push = NextPush(*first);
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(Member(push, "type"), "5");
  EXPECT_EQ(Member(push, "data"), "123456789");
  push = NextPush(*second);
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(Member(push, "type"), "5");
  EXPECT_EQ(Member(push, "data"), R"({"s":2})");
  ASSERT_TRUE(Eventually([&] { return BodyData(true).size() >= 2; }, 20000));

  std::vector<std::string> all = BodyData(false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], R"([{"ids":"a"},{"ids":"c","k1":"v1","k2":"v2"}])");
  std::vector<std::string> slow = BodyData(true);
  EXPECT_EQ(slow[0], R"([{"ids":"a_slow","crc32":{"a":""}},)"
                     R"({"ids":"c_slow","k1":"v1","k2":"v2","crc32":{"a":""}}])");
  EXPECT_NE(slow[1].find(R"({"ids":"a_slow","crc32":{"a":"cbf43926"}})"), std::string::npos)
      << slow[1];
  std::vector<JsonTree> bodies = Bodies();
  for (const JsonTree& body : bodies) {
    std::vector<std::string> names = MemberNames(body.get());
    if (cJSON_GetObjectItemCaseSensitive(body.get(), "app") != nullptr) {
      EXPECT_EQ(names,
                (std::vector<std::string>{"mid", "m2", "app", "appver", "pid", "modver", "data"}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"mid", "m2", "pid", "data"}));
    }
  }

  std::wstring file = Wide(sandbox_.config() / "Kestrel/VevovuRerera/regclient.dat");
  EXPECT_EQ(platform::ProfileGetString(file, L"VevovuRereraIDS", L"c", L""), L"1");
  EXPECT_EQ(platform::ProfileGetString(file, L"VevovuRereraIDS", L"a", L""), L"1");

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(20s), 0) << host.ErrorOutput();
  for (LineProcess* stub : {first.get(), second.get()}) {
    stub->Signal(SIGTERM);
    EXPECT_EQ(stub->Wait(20s), 0) << stub->ErrorOutput();
  }
}

}  // namespace
}  // namespace vvr::testing
