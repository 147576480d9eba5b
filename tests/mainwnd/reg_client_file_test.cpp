// Reading the registration file's bytes into the pending set: which entries count, line ends
// and blanks, the section buffer's limit in characters, and the entries left out because they
// could never be marked done.

#include <cstdio>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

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

// A registration file whose section is 32760 characters (the most that loads is 32765): 2520
// entries of 13, the first `zeros` of them marked "0", the rest "1".
std::string NearlyFullSection(int zeros) {
  std::string text = "[VevovuRereraIDS]\n";
  char key[32];
  for (int i = 0; i < 2520; ++i) {
    std::snprintf(key, sizeof(key), "i%09d=%d\n", i, i < zeros ? 0 : 1);
    text += key;
  }
  return text;
}

struct AddCase {
  const char* name;
  std::string file;
  std::wstring ids;
  RegistrationWrite outcome;
  std::vector<std::string> removed;
};

void PrintTo(const AddCase& add, std::ostream* out) {
  *out << add.name;
}

class AddRegistrationTest : public ::testing::TestWithParam<AddCase> {};

// The section a new key leaves behind always loads, and the key reads "1" in it unless no key
// was left to remove.
TEST_P(AddRegistrationTest, KeepsTheSectionLoadable) {
  const AddCase& c = GetParam();
  std::vector<std::string> removed;
  RegistrationWrite outcome = RegistrationWrite::kWritten;
  std::string text = AddRegistration(c.file, c.ids, &removed, &outcome);
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(removed, c.removed);
  for (const std::string& key : removed) {
    EXPECT_EQ(platform::IniGetValue(text, "VevovuRereraIDS", key), std::nullopt) << key;
  }
  std::optional<std::string> value =
      platform::IniGetValue(text, "VevovuRereraIDS", platform::WideToUtf8(c.ids));
  if (c.outcome == RegistrationWrite::kWritten) {
    EXPECT_EQ(value, "1");
    Pending pending = ReadPendingIds(text);
    ASSERT_TRUE(pending.has_value()) << "the section no longer loads";
    EXPECT_EQ(pending->count(c.ids), 1u);
  } else if (c.outcome == RegistrationWrite::kNotStorable) {
    EXPECT_EQ(text, c.file);
  }
}

const std::wstring kLong(40, L'x');  // an entry of 43 characters, more than three of 13

INSTANTIATE_TEST_SUITE_P(
    Files, AddRegistrationTest,
    ::testing::Values(
        AddCase{"room_enough", "[VevovuRereraIDS]\na=0\n", L"b", RegistrationWrite::kWritten, {}},
        AddCase{"no_file_yet", "", L"b", RegistrationWrite::kWritten, {}},
        AddCase{"a_zero_key_marked_one_again_grows_nothing",
                NearlyFullSection(0) + "z=0\n",
                L"z",
                RegistrationWrite::kWritten,
                {}},
        // 43 more characters need three entries of 13 to go: the oldest three marked "0".
        AddCase{"zeros_go_oldest_first",
                NearlyFullSection(6),
                kLong,
                RegistrationWrite::kWritten,
                {"i000000000", "i000000001", "i000000002"}},
        // Keys no registration could have written (too long, not UTF-8) go before any "0",
        // however new they are.
        AddCase{"dead_keys_first",
                NearlyFullSection(6) + std::string(1100, 'd') + "=1\n\xFF\xFE=1\n",
                kLong,
                RegistrationWrite::kWritten,
                {std::string(1100, 'd'), "\xFF\xFE", "i000000000", "i000000001", "i000000002"}},
        AddCase{"full_of_ones", NearlyFullSection(0), kLong, RegistrationWrite::kFull, {}},
        // Not enough "0" keys: they go all the same, and the key is not written.
        AddCase{"too_few_zeros",
                NearlyFullSection(2),
                kLong,
                RegistrationWrite::kFull,
                {"i000000000", "i000000001"}},
        AddCase{"not_an_ini_key",
                "[VevovuRereraIDS]\na=0\n",
                L"[x",
                RegistrationWrite::kNotStorable,
                {}}),
    [](const ::testing::TestParamInfo<AddCase>& param) { return param.param.name; });

}  // namespace
}  // namespace vvr::testing
