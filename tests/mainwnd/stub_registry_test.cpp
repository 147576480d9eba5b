// The stub registry and its records: registration of an ids string once, deletion while a push
// still holds the record, key order, parameters and their JSON form, and the first-push flag.

#include "mainwnd/stub_registry.h"

#include <cjson/cJSON.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mainwnd/stub_client.h"
#include "tests/mainwnd/service_fixture.h"

namespace vvr::testing {
namespace {

// Calls the registry and its records directly, with no window or message loop, and checks them by
// their return values and by the lines they write to the log. The fixture installs an edition in a
// sandbox and starts the log before a test's first call, because tests count creation,
// registration and deletion lines. Records are shared pointers, so leaving the registry and being
// destroyed are separate events with a log line each. The later tests use a record without a
// registry, for its parameters and its push decision.
class StubRegistryTest : public ::testing::Test {
 protected:
  StubRegistryTest() { installation_.StartLog(); }

  EditionInstallation installation_;
  // Declared after the installation, so it is destroyed first, and records it still holds go while
  // the sandbox and its log folder exist.
  CStubRegistry registry_;
};

TEST_F(StubRegistryTest, AnIdsStringRegistersOnceAndKeepsItsFirstStub) {
  EXPECT_EQ(registry_.Register(L"1001,1002", L"stubA"), 1);
  EXPECT_EQ(registry_.Register(L"1001,1002", L"stubB"), 0);
  ASSERT_EQ(registry_.Count(), 1u);
  ASSERT_NE(registry_.Find(L"1001,1002"), nullptr);
  EXPECT_EQ(registry_.Find(L"1001,1002")->stub(), L"stubA");
  // Kept and compared whole: neither a part nor another case is the same ids string.
  EXPECT_EQ(registry_.Find(L"1001"), nullptr);
  // The trailing blank alone makes this another key, so it is registered as new.
  EXPECT_EQ(registry_.Register(L"1001,1002 ", L"stubC"), 1);

  EXPECT_EQ(installation_.CountInLog("end register client [1001,1002] = 1"), 1);
  // The text stops before the result and so matches a line with any result; together with the
  // count above, this shows that the refused call logged nothing.
  EXPECT_EQ(installation_.CountInLog("end register client [1001,1002] ="), 1)
      << "the second registration writes no line";
  EXPECT_EQ(installation_.CountInLog("Create stub client 1001,1002 stubA"), 1);
  EXPECT_EQ(installation_.CountInLog("Create stub client 1001,1002 stubB"), 0);
}

TEST_F(StubRegistryTest, ADeletedRecordLivesOnWhileAPushHoldsIt) {
  registry_.Register(L"a", L"stub");
  std::shared_ptr<CStubClient> held = registry_.Find(L"a");

  EXPECT_EQ(registry_.Delete(L"a"), 1);
  EXPECT_EQ(registry_.Delete(L"a"), 0);
  EXPECT_EQ(registry_.Find(L"a"), nullptr);
  EXPECT_EQ(installation_.CountInLog("end delete client [a] = 1"), 1);
  EXPECT_EQ(installation_.CountInLog("end delete client [a] = 0"), 1);
  // The record's own line comes with its destruction, and `held` still owns it here although the
  // registry has let go.
  EXPECT_EQ(installation_.CountInLog("Delete stub client a stub"), 0);

  held.reset();
  EXPECT_EQ(installation_.CountInLog("Delete stub client a stub"), 1);
}

TEST_F(StubRegistryTest, PositionsFollowOrdinalKeyOrder) {
  for (const wchar_t* ids : {L"b", L"a", L"B", L"10", L"9"}) {
    registry_.Register(ids, L"s");
  }
  std::vector<std::wstring> order;
  for (unsigned i = 0; i < registry_.Count(); ++i) {
    order.push_back(registry_.GetAt(i)->ids());
  }
  // Keys compare by character value, digits before capitals before small letters, and character by
  // character, so "10" precedes "9".
  EXPECT_EQ(order, (std::vector<std::wstring>{L"10", L"9", L"B", L"a", L"b"}));
  EXPECT_EQ(registry_.GetAt(registry_.Count()), nullptr);

  registry_.Clear();
  EXPECT_EQ(registry_.Count(), 0u);
  EXPECT_EQ(registry_.GetAt(0), nullptr);
  // No test variable holds a record here, so clearing the registry destroys all five at once.
  EXPECT_EQ(installation_.CountInLog("Delete stub client "), 5);
}

// cJSON allocates the text and the caller frees it; a failed print gives an empty string, which no
// expectation matches.
std::string Print(const JsonPtr& json) {
  char* text = cJSON_PrintUnformatted(json.get());
  std::string printed = text != nullptr ? text : "";
  cJSON_free(text);
  return printed;
}

TEST_F(StubRegistryTest, ParametersKeepTheirFirstValueAndComeInKeyOrder) {
  CStubClient client(L"x\u00e9", L"stub");
  client.AddParam(L"b", L"2");
  client.AddParam(L"a", L"1");
  client.AddParam(L"a", L"again");
  client.AddParam(L"", L"no name");
  client.AddParam(L"ids", L"mine");
  client.AddParam(L"k\u4e2d", L"v\u00fc");

  EXPECT_EQ(Print(client.BuildParamsJson("_slow")),
            "{\"ids\":\"x\xc3\xa9_slow\",\"a\":\"1\",\"b\":\"2\",\"ids\":\"mine\","
            "\"k\xe4\xb8\xad\":\"v\xc3\xbc\"}");
  EXPECT_EQ(Print(CStubClient(L"y", L"s").BuildParamsJson("")), "{\"ids\":\"y\"}");
}

struct FirstPushCase {
  const char* name;
  std::vector<int> events;
  // The expected answer, 1 or 0, for the event at the same index.
  std::vector<int> pushed;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages
// instead of raw bytes.
void PrintTo(const FirstPushCase& c, std::ostream* out) {
  *out << c.name;
}

class FirstPushTest : public StubRegistryTest,
                      public ::testing::WithParamInterface<FirstPushCase> {};

// Event 1 goes only to a client that no push of any event was tried for; 2 and 3 always go.
TEST_P(FirstPushTest, OnlyTheFirstAttemptMayBeEventOne) {
  CStubClient client(L"ids", L"stub");
  std::vector<int> pushed;
  for (int event : GetParam().events) {
    // One client answers the whole sequence, so each answer depends on the calls before it: in 2,
    // 1, 2 the first call uses up the first attempt, and event 1 is then refused.
    pushed.push_back(client.ShouldPush(event));
  }
  EXPECT_EQ(pushed, GetParam().pushed);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, FirstPushTest,
    ::testing::Values(FirstPushCase{"one_twice", {1, 1}, {1, 0}},
                      FirstPushCase{"deleted_first", {2, 1, 2}, {1, 0, 1}},
                      FirstPushCase{"updated_first", {3, 1, 3}, {1, 0, 1}},
                      FirstPushCase{"one_then_others", {1, 2, 3, 1}, {1, 1, 1, 0}}),
    [](const ::testing::TestParamInfo<FirstPushCase>& param) { return param.param.name; });

}  // namespace
}  // namespace vvr::testing
