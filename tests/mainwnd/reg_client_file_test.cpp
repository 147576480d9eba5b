// Reading the registration file's bytes into the pending set: which entries count, line ends
// and blanks, the section buffer's limit in characters, and the entries left out because they
// could never be marked done.

#include <cstdio>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "mainwnd/reg_client_file.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace vvr::testing {
namespace {

using Pending = std::optional<std::set<std::wstring>>;

struct ReadCase {
  const char* name;
  std::string file;
  Pending pending;
};

void PrintTo(const ReadCase& read, std::ostream* out) {
  *out << read.name;
}

class ReadPendingIdsTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadPendingIdsTest, ReadsTheIdsMarkedOne) {
  EXPECT_EQ(ReadPendingIds(GetParam().file), GetParam().pending);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadPendingIdsTest,
    ::testing::Values(
        ReadCase{"one_zero_and_no_value", "[VevovuRereraIDS]\na=1\nc=0\nd\n", Pending{{L"a"}}},
        ReadCase{"blanks_around", "[VevovuRereraIDS]\n  x = 1 \ny=\t1\t\nz=01\nw=1 1\n",
                 Pending{{L"x", L"y"}}},
        ReadCase{"crlf_line_ends", "[VevovuRereraIDS]\r\na=1\r\nb=0\r\nc=1\r\n",
                 Pending{{L"a", L"c"}}},
        ReadCase{"crlf_last_line_unended", "[VevovuRereraIDS]\r\na=1\r", Pending{{L"a"}}},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF[VevovuRereraIDS]\na=1\n", Pending{{L"a"}}},
        ReadCase{"other_sections",
                 "[Other]\na=1\n[VevovuRereraIDS]\n; comment\n\nb=1\n[More]\nc=1\n",
                 Pending{{L"b"}}},
        ReadCase{"first_of_duplicate_sections", "[VevovuRereraIDS]\na=1\n[VEVOVURERERAIDS]\nb=1\n",
                 Pending{{L"a"}}},
        // Every spelling counts, by the value of the first: the entry a write reaches.
        ReadCase{"keys_differing_in_case", "[VevovuRereraIDS]\nAbc=1\nabc=0\nx=0\nX=1\nx=1\n",
                 Pending{{L"Abc", L"abc"}}},
        ReadCase{"non_ascii_id", "[VevovuRereraIDS]\n\xC3\xA9t\xC3\xA9=1\n",
                 Pending{{L"\u00e9t\u00e9"}}},
        // Keys the service could not write "0" to: an empty one is never registered, and the
        // rest would make the write add a new line beside them.
        ReadCase{"ids_that_cannot_be_marked_done",
                 "[VevovuRereraIDS]\n=1\n[a=1\na\rb=1\n\xFF=1\nok=1\n", Pending{{L"ok"}}},
        ReadCase{"nothing_marked_one", "[VevovuRereraIDS]\na=0\nb\n",
                 Pending{std::set<std::wstring>{}}},
        ReadCase{"empty_section", "[VevovuRereraIDS]\n; only a comment\n", std::nullopt},
        ReadCase{"no_section", "[Other]\na=1\n", std::nullopt},
        ReadCase{"entries_before_any_section", "a=1\n", std::nullopt},
        ReadCase{"empty_file", "", std::nullopt}),
    [](const ::testing::TestParamInfo<ReadCase>& param) { return param.param.name; });

// A section of `entries` entries of 12 characters each ("i", `letter`, 8 digits, "=1"), which
// take 13 with their NUL in the section buffer.
std::string SectionOf(int entries, const char* letter) {
  std::string text = "[VevovuRereraIDS]\n";
  char key[32];
  for (int i = 0; i < entries; ++i) {
    std::snprintf(key, sizeof(key), "i%s%08d=1\n", letter, i);
    text += key;
  }
  return text;
}

// The limit counts characters as the buffer holds them, not the file's bytes: a section of
// two-byte characters fits as long as its characters do.
TEST(ReadPendingIdsLimitTest, TheSectionBufferLimitCountsCharacters) {
  for (const char* letter : {"d", "\xC3\xA9"}) {
    SCOPED_TRACE(letter);
    Pending fits = ReadPendingIds(SectionOf(2520, letter));  // 32760 characters
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->size(), 2520u);
    EXPECT_EQ(ReadPendingIds(SectionOf(2521, letter)), std::nullopt);  // 32773 characters
  }
}

// What the start-up does with an id that never came back: it writes "0" to it. Every id read
// must then be gone at the next read, or each later start waits for it in vain.
TEST(ReadPendingIdsMarkTest, EveryIdReadIsGoneOnceMarkedDone) {
  std::string file =
      "[VevovuRereraIDS]\r\n a = "
      "1\r\nA=1\r\nf=0\r\nf=1\r\n=1\r\n[b=1\r\n\xC3\xA9=1\r\nc\rd=1\r\n\xC3=1\r\ne=1";
  Pending pending = ReadPendingIds(file);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(*pending, (std::set<std::wstring>{L"a", L"A", L"\u00e9", L"e"}));
  for (const std::wstring& ids : *pending) {
    std::optional<std::string> marked =
        platform::IniSetValue(file, "VevovuRereraIDS", platform::WideToUtf8(ids), "0");
    ASSERT_TRUE(marked.has_value());
    file = *marked;
  }
  EXPECT_EQ(ReadPendingIds(file), Pending{std::set<std::wstring>{}});
}

}  // namespace
}  // namespace vvr::testing
