// The sample back-end folder examples/backend, served by the reference back end as the guide and
// the demo serve it: every document it promises must come back whole and consistent, so that a
// service pointed at it gets a module list whose every entry has its configuration.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json_tree.h"
#include "tests/support/sandbox.h"
#include "tools/backend/backend.h"

namespace {

namespace fs = std::filesystem;

using vvr::JsonTree;

JsonTree ParseJson(std::string_view text) {
  return JsonTree(cJSON_ParseWithLength(text.data(), text.size()));
}

// The value printed without white space: two texts of the same JSON value compare equal.
std::string Compact(const cJSON* value) {
  char* printed = cJSON_PrintUnformatted(value);
  std::string text = printed != nullptr ? printed : "";
  cJSON_free(printed);
  return text;
}

std::string CompactFile(const fs::path& path) {
  JsonTree value = ParseJson(vvr::testing::Sandbox::ReadFile(path));
  EXPECT_TRUE(value) << path << " is not JSON";
  return value ? Compact(value.get()) : "";
}

// The names of the *.json files of a folder, without the extension.
std::set<std::string> JsonStems(const fs::path& dir) {
  std::set<std::string> stems;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") {
      stems.insert(entry.path().stem().string());
    }
  }
  return stems;
}

// The folder as committed, found from this file's place in the tree.
fs::path ExamplesDir() {
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples" / "backend";
}

class ExamplesBackendTest : public vvr::testing::SandboxTest {
 protected:
  void SetUp() override {
    // Served from a copy: the back end writes its request log into the folder it serves.
    ASSERT_TRUE(fs::is_directory(ExamplesDir())) << ExamplesDir();
    fs::copy(ExamplesDir(), dir(), fs::copy_options::recursive);
    fs::remove(dir() / "requests.log");
    backend_ = std::make_unique<vvr::Backend>(vvr::BackendOptions{dir().string(), "127.0.0.1", 0});
    std::string error;
    ASSERT_TRUE(backend_->Start(&error)) << error;
  }

  fs::path dir() const { return sandbox_.Path("backend"); }

  // The answer's body, parsed; null (with a failure) unless it is a 200 with JSON.
  JsonTree Fetch(const httplib::Result& result) {
    if (!result) {
      ADD_FAILURE() << "no answer: " << httplib::to_string(result.error());
      return nullptr;
    }
    EXPECT_EQ(result->status, 200) << result->body;
    JsonTree json = ParseJson(result->body);
    EXPECT_TRUE(cJSON_IsObject(json.get())) << result->body;
    return json;
  }
  JsonTree Get(const std::string& path) {
    httplib::Client client("127.0.0.1", backend_->port());
    return Fetch(client.Get(path));
  }
  JsonTree Post(const std::string& body) {
    httplib::Client client("127.0.0.1", backend_->port());
    return Fetch(client.Post("/cfg/kestrel_detail.php", body, "application/json"));
  }

  std::unique_ptr<vvr::Backend> backend_;
};

std::string SlowBody(const std::string& key, const std::string& checksum) {
  return R"({"mid":"m","m2":"m2","app":"kestrel","appver":"1.0.0.1","pid":"P-1","modver":"1.0.0.1",)"
         R"("data":[{"ids":")" +
         key + R"(","crc32":{"a":")" + checksum + R"("}}]})";
}

TEST_F(ExamplesBackendTest, EveryListedEntryComesBackWithItsConfiguration) {
  JsonTree list = Get("/kestrel/cfg_center/mod_list.js?t=2026122409:30");
  ASSERT_TRUE(list);
  std::set<std::string> listed;
  for (const cJSON* member = list->child; member != nullptr; member = member->next) {
    ASSERT_TRUE(cJSON_IsNumber(member)) << member->string << ": the module list holds numbers";
    EXPECT_GT(member->valuedouble, 0) << member->string;
    if (std::string_view(member->string) != "t" && std::string_view(member->string) != "t2") {
      listed.insert(member->string);
    }
  }
  EXPECT_TRUE(cJSON_HasObjectItem(list.get(), "t") && cJSON_HasObjectItem(list.get(), "t2"));
  EXPECT_GE(listed.size(), 3u);
  EXPECT_EQ(listed, JsonStems(dir() / "entries")) << "each entry has one file, and no more";

  std::string body = R"({"mid":"m","m2":"m2","pid":"P-1","data":[)";
  for (const std::string& ids : listed) {
    body += (body.back() == '[' ? "" : ",") + std::string(R"({"ids":")") + ids + R"("})";
  }
  JsonTree all = Post(body + "]}");
  ASSERT_TRUE(all);
  const cJSON* error = cJSON_GetObjectItemCaseSensitive(all.get(), "errno");
  ASSERT_TRUE(cJSON_IsNumber(error));
  EXPECT_EQ(error->valueint, 0);
  for (const std::string& ids : listed) {
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(all.get(), ids.c_str());
    ASSERT_NE(value, nullptr) << ids;
    EXPECT_EQ(Compact(value), CompactFile(dir() / "entries" / (ids + ".json"))) << ids;
  }
}

// A client that asks with no checksum gets the entry as changed with its checksum; asking
// again with that checksum finds it unchanged, as a service holding it would.
TEST_F(ExamplesBackendTest, SlowEntriesAreChangedThenUnchanged) {
  std::set<std::string> keys = JsonStems(dir() / "slow");
  ASSERT_FALSE(keys.empty());
  for (const std::string& key : keys) {
    EXPECT_TRUE(key.ends_with("_slow")) << key << ": a slow key is an ids string and \"_slow\"";
    std::string checksum;
    for (int state : {2, 1}) {
      JsonTree slow = Post(SlowBody(key, checksum));
      ASSERT_TRUE(slow) << key;
      const cJSON* value = cJSON_GetObjectItemCaseSensitive(slow.get(), key.c_str());
      ASSERT_NE(value, nullptr) << key;
      EXPECT_EQ(Compact(value), CompactFile(dir() / "slow" / (key + ".json"))) << key;
      const cJSON* record = cJSON_GetObjectItemCaseSensitive(
          cJSON_GetObjectItemCaseSensitive(slow.get(), "crc32"), key.c_str());
      const cJSON* a = cJSON_GetObjectItemCaseSensitive(record, "a");
      const cJSON* o = cJSON_GetObjectItemCaseSensitive(record, "o");
      ASSERT_TRUE(cJSON_IsNumber(a) && cJSON_IsString(o)) << key;
      EXPECT_EQ(a->valueint, state) << key;
      EXPECT_EQ(std::string_view(o->valuestring).size(), 8u) << key;
      checksum = o->valuestring;
    }
  }
}

}  // namespace
