// The readers of the module list, the all configuration and the slow configuration, and the
// report of a malformed document: what each makes of real and broken documents, the log lines
// that say so, and the enciphered report a statistics server receives.

#include "config/config_docs.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "base/blowfish.h"
#include "base/log.h"
#include "config/config_mgr.h"
#include "edition/deployment.h"
#include "platform/module.h"
#include "platform/text.h"
#include "stat/statistic_reporter.h"
#include "tests/stat/report_server.h"
#include "tests/stat/stat_test_support.h"

namespace {

using vvr::testing::Wide;

using namespace std::string_literals;  // documents with a NUL inside

// The document a report carries: the "ex1" text unescaped, decoded and deciphered with the
// deployment's report key. Empty when the report has no such text.
std::string ReportedDocument(const std::string& target) {
  size_t at = target.find("&ex1=");
  if (at == std::string::npos) {
    return "";
  }
  std::string escaped = target.substr(at + 5);
  std::string base64;
  for (size_t i = 0; i < escaped.size(); ++i) {
    std::string triple = escaped.substr(i, 3);
    if (triple == "%2b" || triple == "%2f" || triple == "%3d") {
      base64.push_back(triple == "%2b" ? '+' : triple == "%2f" ? '/' : '=');
      i += 2;
    } else {
      base64.push_back(escaped[i]);
    }
  }
  std::string plain;
  EXPECT_TRUE(BlowfishDecryptFromBase64(
      base64, vvr::platform::WideToUtf8(vvr::CurrentDeployment().reportKey), plain))
      << target;
  return plain;
}

// The document completed with zero bytes to whole cipher blocks, as a report carries it.
std::string Padded(std::string text) {
  text.resize((text.size() + 7) / 8 * 8, '\0');
  return text;
}

// An installed edition with the log switched on and the statistics reporter sending to a
// loopback server, so that each case sees its log lines and the reports it caused.
class ConfigDocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousHost_ = vvr::platform::SetHostExecutablePathForTesting(
        Wide(installation_.sandbox().Path("product/" + vvr::testing::HostFile("KestrelDesk"))));
    installation_.sandbox().WriteFile("data/Log/VevovuRerera.log.on", "");
    SmartLogger().Init(Wide(installation_.sandbox().Path("data")));
    ASSERT_TRUE(IsSmartLogOn());
    // A sample value of 1: every report at 100 percent is sent.
    installation_.WriteSettings("[statistic]\nstat_rand=1\n");
    ASSERT_TRUE(server_.bound());
    ASSERT_TRUE(
        StatisticReporter::Init(1, L"links", server_.Url("/stat.gif?action={action}").c_str()));
  }
  void TearDown() override {
    EXPECT_TRUE(StatisticReporter::WaitForReports(10000));
    vvr::platform::SetHostExecutablePathForTesting(previousHost_);
  }

  // The log's lines since the last call, without their time stamps or the start header.
  std::vector<std::string> NewLogLines() {
    std::string bytes = vvr::testing::Sandbox::ReadFile(SmartLogger().file_path());
    std::vector<std::string> lines;
    size_t start = readUpTo_;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
      std::string line = bytes.substr(start, end - start);
      constexpr size_t kStampLength = sizeof("2024-02-03 07:05:09 ") - 1;
      if (line.empty() || line.back() == '\r' || line.rfind("=====", 0) == 0) {
        continue;  // the header's own line ends
      }
      lines.push_back(line.substr(std::min(kStampLength, line.size())));
    }
    readUpTo_ = start;
    return lines;
  }

  // The reports that reached the server since the last call, once every report thread is done.
  std::vector<std::string> NewReports() {
    EXPECT_TRUE(StatisticReporter::WaitForReports(10000));
    std::vector<std::string> all = server_.Requests();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(reportsSeen_),
                                   all.end());
    reportsSeen_ = all.size();
    return fresh;
  }

  // Expects exactly one new report of `doc` under `action`, or none when `action` is null.
  void ExpectReport(const char* action, const std::string& doc) {
    std::vector<std::string> reports = NewReports();
    if (action == nullptr) {
      EXPECT_TRUE(reports.empty()) << reports[0];
      return;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("/stat.gif?action=" + std::string(action) + "&ex1=", 0), 0u)
        << reports[0];
    EXPECT_EQ(ReportedDocument(reports[0]), Padded(doc));
  }

  vvr::testing::KestrelInstallation installation_;
  vvr::testing::FixedRouteTables online_{true};
  vvr::testing::ReportServer server_;
  std::wstring previousHost_;
  size_t readUpTo_ = 0;
  size_t reportsSeen_ = 0;
};

// ---- The module list ----

struct VersionCase {
  const char* what;
  std::string doc;
  int result;
  std::map<std::string, int> versions;  // the map afterwards
  bool reported;                        // with "parse_ver_err"
};

TEST_F(ConfigDocsTest, VersionDocuments) {
  const VersionCase cases[] = {
      {"ids and both schedule names",
       R"({"a":3,"t":30,"t2":5})",
       TRUE,
       {{"a", 3}, {"t", 30}, {"t2", 5}},
       false},
      {"a string value stops the walk", R"({"a":3,"b":"4","c":5})", FALSE, {{"a", 3}}, true},
      {"an object value stops the walk", R"({"a":1,"b":{}})", FALSE, {{"a", 1}}, true},
      {"the root is not an object", "[1,2]", FALSE, {}, true},
      {"not JSON", "mod_list", FALSE, {}, false},
      {"empty", "", FALSE, {}, false},
      {"text after the root is ignored", R"({"a":1} trailing {"b":2})", TRUE, {{"a", 1}}, false},
      {"fractions dropped, the int range clamps",
       R"({"a":2.9,"b":-2.9,"c":1e20,"d":-1e20})",
       TRUE,
       {{"a", 2}, {"b", -2}, {"c", INT_MAX}, {"d", INT_MIN}},
       false},
      {"a repeated name keeps its first version", R"({"a":1,"a":2})", TRUE, {{"a", 1}}, false},
      {"names compare by bytes",
       R"({"b":1,"B":2,"a":3})",
       TRUE,
       {{"B", 2}, {"a", 3}, {"b", 1}},
       false},
      {"a name that is not UTF-8 stops the walk",
       "{\"a\":1,\"ids_a\xff\xfe\":2,\"c\":3}",
       FALSE,
       {{"a", 1}},
       true},
      {"an overlong form is not UTF-8", "{\"\xc0\xaf\":1}", FALSE, {}, true},
      {"an encoded surrogate is not UTF-8", "{\"\xed\xa0\x80\":1}", FALSE, {}, true},
      {"a name in UTF-8",
       "{\"ids_\xc3\xa9\xe2\x82\xac\":1}",
       TRUE,
       {{"ids_\xc3\xa9\xe2\x82\xac", 1}},
       false},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.what);
    CVersionCfgMap map;
    map.Insert("stale", std::make_shared<CVersionCfgItem>("stale"));
    EXPECT_EQ(CConfigMgr::ReadVersionDoc(c.doc, map), c.result);
    std::map<std::string, int> versions;
    for (const std::string& key : map.Keys()) {
      std::shared_ptr<CVersionCfgItem> item = map.Find(key);
      versions[key] = item->version();
      EXPECT_EQ(item->name(), key);
      EXPECT_EQ(item->event(), VevovuRerera::CFG_EVENT_CURRENT);
    }
    EXPECT_EQ(versions, c.versions) << "the map is emptied first, whatever the text";
    ExpectReport(c.reported ? "parse_ver_err" : nullptr, c.doc);
  }
}

// The stored form of a module list: the same list however it was padded, and no more or less
// readable than the list itself.
TEST_F(ConfigDocsTest, VersionTextsAreStoredCompact) {
  const struct {
    const char* what;
    std::string doc;
    std::string compact;
  } cases[] = {
      {"padding between tokens and after the value",
       " {\n \"a\" : 3 ,\t\"t2\":\r\n10 }" + std::string(100000, ' '), R"({"a":3,"t2":10})"},
      {"text after the value", R"({"a":1} trailing {"b":2})", R"({"a":1})"},
      {"white space inside names kept, escapes as written", R"({ "a b\" c" : 1 , "d\\" : 2 })",
       R"({"a b\" c":1,"d\\":2})"},
      {"number tokens as written", R"({"a": 1.50, "b": -2e3, "c": 10})",
       R"({"a":1.50,"b":-2e3,"c":10})"},
      {"a byte-order mark", "\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {"nested values", R"({"a":{ "b" : [ 1 , 2 ] }} x)", R"({"a":{"b":[1,2]}})"},
      {"two numbers stay apart", R"({"a":1 2})", R"({"a":1 2})"},
      {"cut short", "{\"a\":1,  ", "{\"a\":1,"},
      {"a NUL between tokens", "{\"a\":1,\0\"b\":2}"s, R"({"a":1,"b":2})"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string compact = CompactVersionText(c.doc);
    EXPECT_EQ(compact, c.compact);
    EXPECT_EQ(CompactVersionText(compact), compact) << "a stored form is its own";
    // As readable as the document, and read the same.
    CVersionCfgMap fromDoc;
    CVersionCfgMap fromCompact;
    EXPECT_EQ(CConfigMgr::ReadVersionDoc(c.doc, fromDoc),
              CConfigMgr::ReadVersionDoc(compact, fromCompact));
    EXPECT_EQ(fromDoc.Keys(), fromCompact.Keys());
    NewReports();
  }
}

// A caller that is stopping does not wait for the rest of a long list.
TEST_F(ConfigDocsTest, AVersionWalkCanBeAbandoned) {
  std::atomic<bool> abandon{true};
  CVersionCfgMap map;
  EXPECT_EQ(CConfigMgr::ReadVersionDoc(R"({"a":1,"b":2})", map, &abandon), FALSE);
  EXPECT_EQ(map.Count(), 0u);
  ExpectReport(nullptr, "");
  abandon = false;
  EXPECT_EQ(CConfigMgr::ReadVersionDoc(R"({"a":1,"b":2})", map, &abandon), TRUE);
  EXPECT_EQ(map.Count(), 2u);
}

// ---- The all configuration ----

// The all reader as the manager runs it, with its lines and reports, merged into `map`.
int ReadAll(std::string_view doc, CAllCfgMap& map, std::vector<std::string>& added,
            bool* tooLarge = nullptr) {
  CAllCfgBatch batch;
  if (!CConfigMgr::ReadAllCfgDoc(doc, batch, tooLarge)) {
    return FALSE;
  }
  std::vector<std::string> names = batch.TakeNames().ToVector();
  added.insert(added.end(), names.begin(), names.end());
  map.Merge(std::move(batch));
  return TRUE;
}

// A map's entries in key order, to compare and print.
std::map<std::string, std::string> Entries(const CAllCfgMap& map) {
  std::map<std::string, std::string> entries;
  map.ForEach([&](std::string_view name, std::string_view text) { entries.emplace(name, text); });
  return entries;
}

struct AllCase {
  const char* what;
  std::string doc;
  int result;
  std::map<std::string, std::string> entries;  // added to or replaced in the map
  std::vector<std::string> added;
  std::vector<std::string> log;
  bool reported;  // with "parse_cfg_err"
};

TEST_F(ConfigDocsTest, AllConfigurationDocuments) {
  const AllCase cases[] = {
      {"values are stored compact, strings and numbers as written",
       R"({ "errno" : 0, "x" : { "k" : [ 1, 2 ] }, "s" : "a\"b\u00e9", "n" : null,)"
       R"( "b" : true, "d" : 1.5, "e" : [ ] })",
       TRUE,
       {{"x", R"({"k":[1,2]})"},
        {"s", R"("a\"b\u00e9")"},
        {"n", "null"},
        {"b", "true"},
        {"d", "1.5"},
        {"e", "[]"}},
       {"x", "s", "n", "b", "d", "e"},
       {"all config errno=0", "add [x] to all cfg", "add [s] to all cfg", "add [n] to all cfg",
        "add [b] to all cfg", "add [d] to all cfg", "add [e] to all cfg"},
       false},
      {"errno may come last; a repeated name replaces the text",
       R"({"x":1,"x":2,"errno":0})",
       TRUE,
       {{"x", "2"}},
       {"x", "x"},
       {"all config errno=0", "add [x] to all cfg", "add [x] to all cfg"},
       false},
      {"numbers are not printed again",
       R"({"errno":0,"x":[1e9,1E+9,-0,0.10,1e400,1e-400]})",
       TRUE,
       {{"x", "[1e9,1E+9,-0,0.10,1e400,1e-400]"}},
       {"x"},
       {"all config errno=0", "add [x] to all cfg"},
       false},
      {"no errno", R"({"x":1})", FALSE, {}, {}, {"all config errno=-1"}, false},
      {"errno as a string",
       R"({"errno":"0","x":1})",
       FALSE,
       {},
       {},
       {"all config errno=-1"},
       false},
      {"a failing errno", R"({"errno":3,"x":1})", FALSE, {}, {}, {"all config errno=3"}, false},
      {"text after the root is ignored",
       R"({"errno":0,"x":1}{"y":2})",
       TRUE,
       {{"x", "1"}},
       {"x"},
       {"all config errno=0", "add [x] to all cfg"},
       false},
      {"the root is not an object", R"(["errno",0])", FALSE, {}, {}, {}, true},
      {"not JSON", R"({"errno":0,"x":)", FALSE, {}, {}, {}, false},
      {"empty", "", FALSE, {}, {}, {}, false},
      {"errno read as an int: a fraction toward zero",
       R"({"errno":0.9,"x":1})",
       TRUE,
       {{"x", "1"}},
       {"x"},
       {"all config errno=0", "add [x] to all cfg"},
       false},
      {"errno beyond the int range",
       R"({"errno":-1e400,"x":1})",
       FALSE,
       {},
       {},
       {"all config errno=-2147483648"},
       false},
      {"errno too small for a double reads as 0",
       R"({"errno":0.00001e-400,"x":1})",
       TRUE,
       {{"x", "1"}},
       {"x"},
       {"all config errno=0", "add [x] to all cfg"},
       false},
      {"errno whose first digit lies past the double range",
       R"({"errno":0.0001e400,"x":1})",
       FALSE,
       {},
       {},
       {"all config errno=2147483647"},
       false},
      {"the first errno counts; no errno is an entry",
       R"({"errno":{"e":0},"errno":0,"x":1})",
       FALSE,
       {},
       {},
       {"all config errno=-1"},
       false},
      {"a later errno is skipped",
       R"({"errno":0,"x":1,"errno":[5]})",
       TRUE,
       {{"x", "1"}},
       {"x"},
       {"all config errno=0", "add [x] to all cfg"},
       false},
      {"a byte-order mark before the root",
       "\xEF\xBB\xBF{\"errno\":0,\"x\":1}",
       TRUE,
       {{"x", "1"}},
       {"x"},
       {"all config errno=0", "add [x] to all cfg"},
       false},
      {"a value that is not UTF-8 stores nothing, not even the members before it",
       "{\"errno\":0,\"y\":1,\"x\":\"a\xff\"}",
       FALSE,
       {},
       {},
       {"all config has text that is not UTF-8, not stored."},
       true},
      {"a name that is not UTF-8",
       "{\"errno\":0,\"ids_a\xff\xfe\":1}",
       FALSE,
       {},
       {},
       {"all config has text that is not UTF-8, not stored."},
       true},
      {"a nested name that is not UTF-8",
       "{\"errno\":0,\"x\":{\"\xc0\xaf\":1}}",
       FALSE,
       {},
       {},
       {"all config has text that is not UTF-8, not stored."},
       true},
      {"an escape that decodes to a lone surrogate",
       R"({"errno":0,"x":"\udc00"})",
       FALSE,
       {},
       {},
       {"all config has text that is not UTF-8, not stored."},
       true},
      {"a NUL inside the document is not white space",
       "{\"errno\":0,\0\"x\":1}"s,
       FALSE,
       {},
       {},
       {},
       false},
      {"a control byte between tokens", "{\"errno\":0,\x01\"x\":1}", FALSE, {}, {}, {}, false},
      {"a raw control byte inside a string",
       "{\"errno\":0,\"x\":\"a\tb\"}",
       FALSE,
       {},
       {},
       {},
       false},
      {"a number with a leading zero", R"({"errno":0,"x":01})", FALSE, {}, {}, {}, false},
      {"a number cut after its point", R"({"errno":0,"x":1.})", FALSE, {}, {}, {}, false},
  };
  for (const AllCase& c : cases) {
    SCOPED_TRACE(c.what);
    CAllCfgMap map{{"kept", "[]"}, {"x", "\"old\""}};
    std::vector<std::string> added{"earlier"};
    EXPECT_EQ(ReadAll(c.doc, map, added), c.result);
    std::map<std::string, std::string> expected{{"kept", "[]"}, {"x", "\"old\""}};
    for (const auto& [name, text] : c.entries) {
      expected[name] = text;
    }
    EXPECT_EQ(Entries(map), expected);
    std::vector<std::string> expectedAdded{"earlier"};
    expectedAdded.insert(expectedAdded.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(added, expectedAdded);
    EXPECT_EQ(NewLogLines(), c.log);
    ExpectReport(c.reported ? "parse_cfg_err" : nullptr, c.doc);
  }
}

// An answer whose members alone could never be held by a cache file is refused as soon as that
// is known, with a report of its size; white space does not count, so a padded answer that is
// small once compact is read.
TEST_F(ConfigDocsTest, AllAnswersTooLargeToCacheAreRefused) {
  constexpr size_t kLimit = 5 << 20;
  std::string big = R"({"errno":0)";
  for (int i = 0; big.size() < kLimit; ++i) {
    big += ",\"m" + std::to_string(i) + "\":\"" + std::string(1000, 'x') + "\"";
  }
  big += "}";
  std::string padded = R"({"errno":0,"x":[1,)" + std::string(kLimit * 2, ' ') + "2]}";
  CAllCfgMap map{{"kept", "[]"}};
  std::vector<std::string> added;
  bool tooLarge = false;
  EXPECT_EQ(ReadAll(big, map, added, &tooLarge), FALSE);
  EXPECT_TRUE(tooLarge);
  EXPECT_EQ(Entries(map), (std::map<std::string, std::string>{{"kept", "[]"}}));
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(NewLogLines(),
            (std::vector<std::string>{"all config too large to cache (5242880 bytes or more), "
                                      "not stored."}));
  // The manager says why: the answer is no bad document.
  EXPECT_TRUE(NewReports().empty());

  tooLarge = false;
  EXPECT_EQ(ReadAll(padded, map, added, &tooLarge), TRUE);
  EXPECT_FALSE(tooLarge);
  EXPECT_EQ(map.Find("x"), std::optional<std::string_view>("[1,2]"));
  EXPECT_TRUE(NewReports().empty());
}

// The cache file of the all configuration holds the bytes cJSON's printer would give the same
// members, names escaped its way, values as stored; `keep` leaves entries out.
TEST_F(ConfigDocsTest, TheAllCacheTextIsWhatAPrintedTreeWouldBe) {
  const CAllCfgMap map{{"plain", R"({"k":[1.0,1e400]})"},
                       {"quote\"and\\solidus", "1"},
                       {"controls\b\f\n\r\t\x01\x1f", "[]"},
                       {"\xe4\xb8\xad/\x7f", R"("a\u0000b")"},
                       {"", "null"},
                       {"left out", "2"}};
  auto keep = [](std::string_view ids, std::string_view) { return ids != "left out"; };
  cJSON* tree = cJSON_CreateObject();
  cJSON_AddNumberToObject(tree, "errno", 0);
  for (const auto& [ids, text] : Entries(map)) {
    if (keep(ids, text)) {
      cJSON_AddRawToObject(tree, ids.c_str(), text.c_str());
    }
  }
  char* printed = cJSON_PrintUnformatted(tree);
  EXPECT_EQ(WriteAllCfgCache(map, keep), printed);
  cJSON_free(printed);
  cJSON_Delete(tree);
  EXPECT_EQ(WriteAllCfgCache({}, keep), R"({"errno":0})");
}

// ---- The slow configuration ----

std::shared_ptr<CSlowCfgItem> SlowItem(const std::string& name, const std::string& data,
                                       const std::string& checksum, int event) {
  auto item = std::make_shared<CSlowCfgItem>(name);
  item->set_data(data);
  item->set_checksum(checksum);
  item->set_event(event);
  return item;
}

struct SlowValueCase {
  const char* what;
  std::string value;     // the member's value as the document writes it
  std::string expected;  // the text stored for it
};

// The stored text is the value as the document writes it without its white space: numbers and
// string literals byte for byte, escapes included.
TEST_F(ConfigDocsTest, SlowValuesAreRebuiltCompact) {
  const SlowValueCase cases[] = {
      {"a number with a fraction and a quote", R"({ "n" : 1.5, "s" : "say \"hi\"" })",
       R"({"n":1.5,"s":"say \"hi\""})"},
      {"nested containers", R"({"a":{"b":[{"c":[]},{},[[]]]},"d":{"e":{"f":null}}})",
       R"({"a":{"b":[{"c":[]},{},[[]]]},"d":{"e":{"f":null}}})"},
      {"integers of every width",
       "[0,-1,4294967295,-2147483648,4294967296,-9223372036854775808,"
       "18446744073709551615]",
       "[0,-1,4294967295,-2147483648,4294967296,-9223372036854775808,18446744073709551615]"},
      {"doubles", "[-0.0,1e-7,2.5e3,18446744073709551616,1e22,100.000000]",
       "[-0.0,1e-7,2.5e3,18446744073709551616,1e22,100.000000]"},
      {"numbers no double holds", "[1e400,-1e400,1e-400,1" + std::string(400, '0') + "]",
       "[1e400,-1e400,1e-400,1" + std::string(400, '0') + "]"},
      {"escapes and raw UTF-8", R"("tab\tnl\n\u0001\u001f \\ \/ \b\f\r \u4e2d ä¸­")",
       R"("tab\tnl\n\u0001\u001f \\ \/ \b\f\r \u4e2d ä¸­")"},
      {"a NUL escaped in a string", R"("a\u0000b")", R"("a\u0000b")"},
      {"keys are escaped too", R"({"k\"\n":1})", R"({"k\"\n":1})"},
      {"scalars", "true", "true"},
      {"an empty object", "{}", "{}"},
      {"an empty array", "[ ]", "[]"},
  };
  for (const SlowValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    CSlowCfgMap map;
    std::string doc = R"({"errno":0,"k_slow":)" + c.value + R"(,"crc32":{"k_slow":{"o":"c"}}})";
    ASSERT_EQ(CConfigMgr::ReadSlowCfgDoc(doc, map, true), TRUE) << doc;
    ASSERT_EQ(map.Count(), 1u);
    std::shared_ptr<CSlowCfgItem> item = map.Find("k_slow");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data(), c.expected);
    EXPECT_EQ(item->checksum(), "c");
    EXPECT_EQ(item->event(), VevovuRerera::CFG_EVENT_UPDATED);
  }
}

struct SlowStateCase {
  const char* what;
  const char* record;  // the key's "crc32" entry, or null for none
  bool fromCache;
  std::string data;
  std::string checksum;
  int event;
};

// An item known before the document ("old", checksum "c0", current) meets the document's member
// "new" and its "crc32" record.
TEST_F(ConfigDocsTest, SlowStatesDecideWhatAnItemTakes) {
  const SlowStateCase cases[] = {
      {"deleted", R"({"a":0,"o":"c1"})", false, "", "", VevovuRerera::CFG_EVENT_DELETED},
      {"unchanged: new checksum, data kept", R"({"a":1,"o":"c1"})", false, "\"old\"", "c1",
       VevovuRerera::CFG_EVENT_CURRENT},
      {"changed", R"({"o":"c1","a":2})", false, "\"new\"", "c1", VevovuRerera::CFG_EVENT_UPDATED},
      {"an unknown state", R"({"a":3,"o":"c1"})", false, "\"old\"", "c0",
       VevovuRerera::CFG_EVENT_CURRENT},
      {"no state at all", R"({"o":"c1"})", false, "\"old\"", "c0", VevovuRerera::CFG_EVENT_CURRENT},
      {"a state too wide for 32 bits", R"({"a":4294967298,"o":"c1"})", false, "\"old\"", "c0",
       VevovuRerera::CFG_EVENT_CURRENT},
      {"no record", nullptr, false, "\"old\"", "c0", VevovuRerera::CFG_EVENT_CURRENT},
      {"from the cache the state is not looked at", R"({"a":0,"o":"c1"})", true, "\"new\"", "c1",
       VevovuRerera::CFG_EVENT_UPDATED},
      {"from the cache without a record", nullptr, true, "\"old\"", "c0",
       VevovuRerera::CFG_EVENT_CURRENT},
  };
  for (const SlowStateCase& c : cases) {
    SCOPED_TRACE(c.what);
    CSlowCfgMap map;
    map.Insert("k_slow", SlowItem("k_slow", "\"old\"", "c0", VevovuRerera::CFG_EVENT_CURRENT));
    std::string crc = c.record != nullptr ? R"("k_slow":)" + std::string(c.record) : "";
    std::string doc = R"({"errno":0,"k_slow":"new","crc32":{)" + crc + "}}";
    ASSERT_EQ(CConfigMgr::ReadSlowCfgDoc(doc, map, c.fromCache), TRUE) << doc;
    std::shared_ptr<CSlowCfgItem> item = map.Find("k_slow");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data(), c.data);
    EXPECT_EQ(item->checksum(), c.checksum);
    EXPECT_EQ(item->event(), c.event);
    EXPECT_EQ(NewLogLines(), (std::vector<std::string>{"all config errno=0",
                                                       "add [k_slow] to slow cfg", "Parse Suc"}));
  }
}

TEST_F(ConfigDocsTest, SlowMembersBecomeItemsInKeyOrder) {
  CSlowCfgMap map;
  map.Insert("a_slow", SlowItem("a_slow", "1", "c0", VevovuRerera::CFG_EVENT_CURRENT));
  // "z_slow" is only in "crc32" and "b_slow" has no record; the first "c_slow" wins; nested
  // "crc32" and "errno" names are plain keys of their values.
  std::string doc = R"({"c_slow":{"crc32":{"x":{"a":0}},"errno":5},"b_slow":[1],"a_slow":2,)"
                    R"("c_slow":"second","crc32":{"z_slow":{"a":2,"o":"z"},)"
                    R"("c_slow":{"a":2,"o":"cc"}}})";
  ASSERT_EQ(CConfigMgr::ReadSlowCfgDoc(doc, map, false), TRUE);
  EXPECT_EQ(map.Keys(), (std::vector<std::string>{"a_slow", "b_slow", "c_slow"}));
  EXPECT_EQ(map.Find("a_slow")->data(), "1") << "no record: the known item is left alone";
  std::shared_ptr<CSlowCfgItem> added = map.Find("b_slow");
  EXPECT_EQ(added->data(), "");
  EXPECT_EQ(added->checksum(), "");
  EXPECT_EQ(added->event(), VevovuRerera::CFG_EVENT_UPDATED);
  std::shared_ptr<CSlowCfgItem> changed = map.Find("c_slow");
  EXPECT_EQ(changed->data(), R"({"crc32":{"x":{"a":0}},"errno":5})");
  EXPECT_EQ(changed->checksum(), "cc");
  EXPECT_EQ(NewLogLines(),
            (std::vector<std::string>{"add [a_slow] to slow cfg", "add [b_slow] to slow cfg",
                                      "add [c_slow] to slow cfg", "Parse Suc"}));
}

struct SlowFailureCase {
  const char* what;
  std::string doc;
  int result;
  std::vector<std::string> log;
  bool mapChanged;  // "k_slow" added
};

// A parse that fails before the root object closes leaves the map as it was; the log names the
// reader's error, where it happened and the text there (for a value the handler refused, where
// that value starts). Nothing is ever reported.
TEST_F(ConfigDocsTest, SlowDocumentsThatFail) {
  const SlowFailureCase cases[] = {
      {"a failing errno",
       R"({"k_slow":1,"errno":7,"x":1})",
       FALSE,
       {"all config errno=7",
        "Error: Terminate parsing due to Handler error. at offset 20 near ' 7,\"x\":1} ...'"},
       false},
      {"a failing errno too wide for a signed int",
       R"({"errno":4294967295,"k_slow":1})",
       FALSE,
       {"all config errno=-1",
        "Error: Terminate parsing due to Handler error. at offset 9 near ' 4294967295 ...'"},
       false},
      {"cut short",
       R"({"k_slow":{"a":[1,2)",
       FALSE,
       {"Error: Missing a comma or ']' after an array element. at offset 19 near '  ...'"},
       false},
      {"text after the root",
       R"({"k_slow":1} {"k_slow":2})",
       FALSE,
       {"add [k_slow] to slow cfg",
        "Error: The document root must not be followed by other values. at offset 13 near ' "
        "{\"k_slow\": ...'"},
       true},
      {"a scalar root",
       "5",
       FALSE,
       {"Error: Terminate parsing due to Handler error. at offset 0 near ' 5 ...'"},
       false},
      {"empty", "", FALSE, {"Error: The document is empty. at offset 0 near '  ...'"}, false},
      {"a number cut after its point",
       R"({"k_slow":1.})",
       FALSE,
       {"Error: Miss fraction part in number. at offset 12 near ' } ...'"},
       false},
      {"a value that is not UTF-8",
       "{\"k_slow\":[\"a\xff\"]}",
       FALSE,
       {"Error: Terminate parsing due to Handler error. at offset 15 near ' ]} ...'"},
       false},
      {"a key that is not UTF-8",
       "{\"k_slow\":{\"\xed\xa0\x80\":1}}",
       FALSE,
       {"Error: Terminate parsing due to Handler error. at offset 16 near ' :1}} ...'"},
       false},
      {"a NUL inside a member",
       "{\"k_slow\"\0:1}"s,
       FALSE,
       {"Error: Missing a colon after a name of object member. at offset 9 near '  ...'"},
       false},
      {"a NUL ends the text",
       "{\"k_slow\":1}\0garbage"s,
       TRUE,
       {"add [k_slow] to slow cfg", "Parse Suc"},
       true},
      {"an array root changes nothing", R"([{"k_slow":1},2])", TRUE, {"Parse Suc"}, false},
      {"an errno of another width is not looked at",
       R"({"errno":1.0,"k_slow":1})",
       TRUE,
       {"add [k_slow] to slow cfg", "Parse Suc"},
       true},
  };
  for (const SlowFailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    CSlowCfgMap map;
    map.Insert("known", SlowItem("known", "1", "c", VevovuRerera::CFG_EVENT_CURRENT));
    EXPECT_EQ(CConfigMgr::ReadSlowCfgDoc(c.doc, map, false), c.result);
    std::vector<std::string> keys{"known"};
    if (c.mapChanged) {
      keys.insert(keys.begin(), "k_slow");
    }
    EXPECT_EQ(map.Keys(), keys);
    EXPECT_EQ(map.Find("known")->data(), "1");
    EXPECT_EQ(NewLogLines(), c.log);
  }
  EXPECT_TRUE(NewReports().empty());
}

// A slow answer whose members alone could never be held by a cache file is refused as soon as
// that is known, with a line of its own, and changes nothing; white space does not count.
TEST_F(ConfigDocsTest, SlowAnswersTooLargeToCacheAreRefused) {
  std::string big = R"({"errno":0)";
  for (int i = 0; big.size() < (5u << 20); ++i) {
    big += ",\"m" + std::to_string(i) + "_slow\":\"" + std::string(1000, 'x') + "\"";
  }
  big += R"(,"crc32":{"m0_slow":{"a":2,"o":"c"}}})";
  CSlowCfgMap map;
  map.Insert("known", SlowItem("known", "1", "c", VevovuRerera::CFG_EVENT_CURRENT));
  EXPECT_EQ(CConfigMgr::ReadSlowCfgDoc(big, map, false), FALSE);
  EXPECT_EQ(map.Keys(), std::vector<std::string>{"known"});
  EXPECT_EQ(NewLogLines(),
            (std::vector<std::string>{"all config errno=0",
                                      "slow config too large to cache (5242880 bytes or more), "
                                      "not stored."}));
  std::string padded = R"({"errno":0,"k_slow":[1,)" + std::string(6u << 20, ' ') +
                       R"(2],"crc32":{"k_slow":{"a":2,"o":"c"}}})";
  EXPECT_EQ(CConfigMgr::ReadSlowCfgDoc(padded, map, false), TRUE);
  EXPECT_EQ(map.Find("k_slow")->data(), "[1,2]");
}

// The reader recurses once per level: a document nested far deeper than any configuration is
// refused instead of running the stack out, while ordinary depths parse.
TEST_F(ConfigDocsTest, SlowNestingIsBounded) {
  for (size_t depth : {size_t{100}, size_t{200000}}) {
    SCOPED_TRACE(depth);
    std::string doc = R"({"k_slow":)" + std::string(depth, '[') + std::string(depth, ']') +
                      R"(,"crc32":{"k_slow":{"a":2,"o":"c"}}})";
    CSlowCfgMap map;
    bool shallow = depth == 100;
    EXPECT_EQ(CConfigMgr::ReadSlowCfgDoc(doc, map, false), shallow ? TRUE : FALSE);
    EXPECT_EQ(map.Count(), shallow ? 1u : 0u);
    if (shallow) {
      EXPECT_EQ(map.Find("k_slow")->data(), std::string(depth, '[') + std::string(depth, ']'));
    }
  }
  // cJSON bounds its own nesting: the other readers fail on such a text as on any non-JSON.
  std::string deep = R"({"k":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  CVersionCfgMap versions;
  EXPECT_EQ(CConfigMgr::ReadVersionDoc(deep, versions), FALSE);
  CAllCfgMap all;
  std::vector<std::string> added;
  EXPECT_EQ(ReadAll(R"({"errno":0,)" + deep.substr(1), all, added), FALSE);
  EXPECT_TRUE(all.empty());
}

// The update cycle parses answers on network threads while the start-up thread may be reading
// the cache into the same map: every key ends up with exactly one item.
TEST_F(ConfigDocsTest, ConcurrentSlowParsesShareOneItemPerKey) {
  CSlowCfgMap map;
  std::string doc = R"({"errno":0,"a_slow":1,"b_slow":2,"c_slow":3,)"
                    R"("crc32":{"a_slow":{"a":2,"o":"x"},"b_slow":{"a":2,"o":"x"}}})";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(CConfigMgr::ReadSlowCfgDoc(doc, map, false), TRUE);
        if (t == 0 && i % 10 == 0) {
          map.Clear();
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(map.Keys(), (std::vector<std::string>{"a_slow", "b_slow", "c_slow"}));
  EXPECT_EQ(map.Find("a_slow")->data(), "1");
  EXPECT_EQ(map.Find("b_slow")->checksum(), "x");
}

// ---- What the readers find ----

// The readers only read: a document of any kind leaves no line in the log and sends no report
// until the manager says what was found. Each reader gives the kind of fault, and where it
// can tell, the offset of the byte it stopped at and its own words.
TEST_F(ConfigDocsTest, TheReadersSayWhatTheyFoundAndNothingElse) {
  using Kind = CfgDocError::Kind;
  struct ReaderCase {
    const char* what;
    char reader;  // 'v'ersion, 'a'll or 's'low
    std::string doc;
    Kind kind;
    size_t offset;
    const char* text;
  };
  const ReaderCase cases[] = {
      {"a module list", 'v', R"({"a":1})", Kind::kNone, 0, ""},
      {"a module list that is not JSON", 'v', R"({"a":)", Kind::kNotJson, 4, ""},
      {"a module list of another form", 'v', "[1]", Kind::kBadForm, 0, ""},
      {"a member that is no number", 'v', R"({"a":1,"b":"2"})", Kind::kBadForm, 0, "b"},
      {"a name that is not UTF-8", 'v', "{\"a\xff\":1}", Kind::kNotUtf8, 0, "a\xff"},
      {"an all answer", 'a', R"({"errno":0,"x":1})", Kind::kNone, 0, ""},
      {"an all answer cut short", 'a', R"({"errno":0,"x":)", Kind::kNotJson, 15, ""},
      {"an all answer of another form", 'a', "[0]", Kind::kBadForm, 0, ""},
      {"an all answer that fails", 'a', R"({"errno":2})", Kind::kErrno, 0, ""},
      {"an all text that is not UTF-8", 'a', "{\"errno\":0,\"x\":\"\xff\"}", Kind::kNotUtf8, 18,
       ""},
      {"a slow answer", 's', R"({"errno":0,"k_slow":1,"crc32":{}})", Kind::kNone, 0, ""},
      {"a slow answer that fails", 's', R"({"errno":1})", Kind::kParse, 9,
       "Terminate parsing due to Handler error."},
      {"a slow answer cut short", 's', R"({"errno":0,)", Kind::kParse, 11,
       "Missing a name for object member."},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    CfgDocError error;
    int read = FALSE;
    if (c.reader == 'v') {
      CVersionCfgMap map;
      read = ParseVersionDoc(c.doc, map, nullptr, &error);
    } else {
      CfgDocReading reading;
      if (c.reader == 'a') {
        CAllCfgBatch batch;
        read = ParseAllCfgDoc(c.doc, batch, &reading);
      } else {
        CSlowCfgMap map;
        read = ParseSlowCfgDoc(c.doc, map, false, &reading);
      }
      error = reading.error;
    }
    EXPECT_EQ(read, c.kind == Kind::kNone ? TRUE : FALSE);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.offset, c.offset);
    EXPECT_EQ(error.text, c.text);
    EXPECT_TRUE(NewLogLines().empty());
    ExpectReport(nullptr, c.doc);
  }
}

// ---- The report of a malformed document ----

TEST_F(ConfigDocsTest, ReportCarriesTheEncipheredDocument) {
  // Documents of a few blocks, until one whose base64 text holds both characters besides the
  // padding that the query escapes. Short ones: under Wine a report's URL names the file it is
  // cached in, and a name longer than a path can hold ends the process.
  bool sawBoth = false;
  for (int i = 0; i < 64 && !sawBoth; ++i) {
    std::string doc;
    for (int j = 0; j < 3; ++j) {
      doc += "{\"mod_" + std::to_string(i) + "\":\"\xe4\xb8\xad\"},";
    }
    ReportBadDocument(doc, L"parse_cfg_err");
    std::vector<std::string> reports = NewReports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string& target = reports[0];
    ASSERT_EQ(target.rfind("/stat.gif?action=parse_cfg_err&ex1=", 0), 0u) << target;
    const std::string ex1 = target.substr(target.find("&ex1=") + 5);
    EXPECT_EQ(ex1.find_first_of("+/="), std::string::npos) << ex1;
    EXPECT_EQ(ReportedDocument(target), Padded(doc));
    sawBoth = ex1.find("%2b") != std::string::npos && ex1.find("%2f") != std::string::npos;
  }
  EXPECT_TRUE(sawBoth) << "no document's text held both '+' and '/'";

  ReportBadDocument("", L"parse_ver_err");
  ExpectReport(nullptr, "");
  // A document of whole blocks gets no block of padding.
  ReportBadDocument("12345678", L"parse_ver_err");
  ExpectReport("parse_ver_err", "12345678");
}

}  // namespace
