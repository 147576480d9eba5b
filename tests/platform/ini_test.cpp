#include "platform/ini.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace vvr::platform {
namespace {

using namespace std::string_literals;

// The UTF-8 byte order mark, three bytes long, which is why the random test compares three-byte
// prefixes.
const std::string kBom = "\xEF\xBB\xBF";

// The first section of a name decides alone: with a second [S] holding k=2, the lookup in s still
// finds nothing. Blanks around a value go first, then one pair of matching quotes, so " v " in
// quotes keeps its inner blanks while a lone or mismatched quote stays. A header's name reaches to
// its last bracket, as [a]b] shows; a line such as [x=1 with no closing bracket is no header but
// an entry with the key [x.
TEST(IniTest, GetValue) {
  struct Case {
    std::string text;
    std::string section;
    std::string key;
    // Absent and empty differ: "k=" expects an empty string, while a bare "k" line expects
    // nullopt.
    std::optional<std::string> expected;
  } cases[] = {
      {"[s]\nk=v\n", "s", "k", "v"},
      {"[SeC]\nKeY=v\n", "sEc", "kEy", "v"},
      {"[s]\n  k \t=\t a b  \t\n", "s", "k", "a b"},
      {"[s]\nk=a=b\n", "s", "k", "a=b"},
      {"[s]\nk=\n", "s", "k", ""},
      {"[s]\nk=\"v\"\n", "s", "k", "v"},
      {"[s]\nk='v'\n", "s", "k", "v"},
      {"[s]\nk= \" v \" \n", "s", "k", " v "},
      {"[s]\nk=\"\"\n", "s", "k", ""},
      {"[s]\nk=\"v'\n", "s", "k", "\"v'"},
      {"[s]\nk=\"\n", "s", "k", "\""},
      {"[s]\nk=\"a\"b\n", "s", "k", "\"a\"b"},
      {"[s]\n;k=1\n  ; k=2\nk=3\n", "s", "k", "3"},
      {"[s]\n;k=1\n", "s", "k", std::nullopt},
      {"k=1\n[s]\n", "s", "k", std::nullopt},
      {"[s]\nk=1\nK=2\n", "s", "k", "1"},
      {"[s]\na=1\n[t]\n[S]\nk=2\n", "s", "k", std::nullopt},
      {"[s]\na=1\n[t]\n[S]\nk=2\n", "s", "a", "1"},
      {"[s]\n[t]\nk=1\n", "s", "k", std::nullopt},
      {"[s]\nk\n", "s", "k", std::nullopt},
      {"[s]\nk\nk=1\n", "s", "k", "1"},
      {kBom + "[s]\nk=v\n", "s", "k", "v"},
      {kBom + "k=v\n", "", "k", std::nullopt},
      {"[s]\r\nk=v\r\n", "s", "k", "v"},
      {"[s]\nk=v", "s", "k", "v"},
      {"[s]\nk=v\r", "s", "k", "v"},
      {"[s]\nk=a\rb\n", "s", "k", "a\rb"},
      {" \t[s] ; note\nk=v\n", "s", "k", "v"},
      {"[ s ]\nk=v\n", "s", "k", std::nullopt},
      {"[ s ]\nk=v\n", " s ", "k", "v"},
      {"[a]b]\nk=v\n", "a]b", "k", "v"},
      {"[]\nk=v\n", "", "k", "v"},
      {"[s]\n[x\nk=v\n", "s", "k", "v"},
      {"[s]\n[x=1\n", "s", "[x", "1"},
      {"[s]\n=v\n", "s", "", "v"},
      {"[s]\nk=a\0b\n"s, "s", "k", "a\0b"s},
      {"[\xc3\x89]\nk=v\n", "\xc3\xa9", "k", std::nullopt},  // case folding is ASCII only
      {"[\xc3\x89]\nk=v\n", "\xc3\x89", "k", "v"},
      {"", "s", "k", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IniGetValue(c.text, c.section, c.key), c.expected)
        << "text: " << c.text << " section: " << c.section << " key: " << c.key;
  }
}

// Blanks around the key and the value are dropped, but quotes stay, unlike in a single lookup:
// b="x" is listed with its quotes. A line without an equals sign is listed too, though it has no
// value to look up. A missing section and one without entries both give an empty list.
TEST(IniTest, GetSectionListsEntriesOfTheFirstSection) {
  struct Case {
    std::string text;
    std::string section;
    std::vector<std::string> expected;
  } cases[] = {
      {"[VevovuRereraIDS]\na=1\nc=0\nd\n", "vevovurereraids", {"a=1", "c=0", "d"}},
      {"[s]\n a \t= 1 \n; c=1\n\n  d  \nb=\"x\"\n=e\n[t]\nc=2\n",
       "s",
       {"a=1", "d", "b=\"x\"", "=e"}},
      {"[s]\r\na=1\r\n[s]\r\nb=2\r\n", "S", {"a=1"}},
      {"a=1\n[t]\n", "s", {}},
      {"[s]", "s", {}},
      {"", "s", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IniGetSection(c.text, c.section), c.expected) << c.text;
  }
}

// One row for the set and both delete tests. The delete tables leave the value empty, and the
// section table the key as well, because their loops don't read them.
struct EditCase {
  std::string before;
  std::string section;
  std::string key;
  std::string value;
  std::string after;
};

// The replaced bytes include the old quotes but not the blanks around the value. An added line
// ends in CRLF when the first line does, even after a neighbour ending in a bare newline;
// replacing the value of an unterminated last line adds no ending.
TEST(IniTest, SetValueChangesOnlyTheBytesOfItsEntry) {
  const EditCase cases[] = {
      // A new file, or one with nothing but a byte order mark or other lines.
      {"", "s", "k", "v", "[s]\nk=v\n"},
      {kBom, "s", "k", "v", kBom + "[s]\nk=v\n"},
      {"; comment\n", "s", "k", "v", "; comment\n[s]\nk=v\n"},
      {"x", "s", "k", "v", "x\n[s]\nk=v\n"},
      // A new section goes at the end, with no blank line before it.
      {"[s]\na=1\n", "t", "k", "v", "[s]\na=1\n[t]\nk=v\n"},
      {"[s]\r\na=1", "t", "k", "v", "[s]\r\na=1\r\n[t]\r\nk=v\r\n"},
      // A present key: only its value's bytes change.
      {"[s]\n  K \t=  old  \n", "s", "k", "new", "[s]\n  K \t=  new  \n"},
      {"[s]\nk=\"old\"\n", "s", "k", "new", "[s]\nk=new\n"},
      {"[s]\nk=\n", "s", "k", "v", "[s]\nk=v\n"},
      {"[s]\nk=old", "s", "k", "v", "[s]\nk=v"},
      {"[Sec]\r\nKey=1\r\n", "sec", "key", "2", "[Sec]\r\nKey=2\r\n"},
      {"[s]\nk=1\nk=2\n", "s", "k", "v", "[s]\nk=v\nk=2\n"},
      {"[s]\nk=1\n", "s", "k", "", "[s]\nk=\n"},
      // A new key: after the section's last entry, before what trails it.
      {"[s]\na=1\n\n; note\n[t]\nb=2\n", "s", "k", "v", "[s]\na=1\nk=v\n\n; note\n[t]\nb=2\n"},
      {"[s]\n\n[t]\n", "s", "k", "v", "[s]\nk=v\n\n[t]\n"},
      {"[s]\nd\n", "s", "d", "v", "[s]\nd\nd=v\n"},
      {"[s]\n;k=1\n", "s", "k", "v", "[s]\nk=v\n;k=1\n"},
      {"[s]", "s", "k", "v", "[s]\nk=v\n"},
      {"[s]\na=1", "s", "k", "v", "[s]\na=1\nk=v\n"},
      {"[s]\r\na=1\r\n", "s", "k", "v", "[s]\r\na=1\r\nk=v\r\n"},
      {"[s]\r\na=1\r", "s", "k", "v", "[s]\r\na=1\r\nk=v\r\n"},
      {"[s]\r\na=1\nb=2\n", "s", "k", "v", "[s]\r\na=1\nb=2\nk=v\r\n"},
      {kBom + "[s]\r\na=1\r\n", "s", "k", "v", kBom + "[s]\r\na=1\r\nk=v\r\n"},
      // Duplicate sections: the first one is written.
      {"[s]\na=1\n[s]\nb=2\n", "s", "b", "v", "[s]\na=1\nb=v\n[s]\nb=2\n"},
      // Lines before the first section are no section's.
      {"k=1\n[s]\n", "s", "k", "v", "k=1\n[s]\nk=v\n"},
  };
  for (const EditCase& c : cases) {
    EXPECT_EQ(IniSetValue(c.before, c.section, c.key, c.value), c.after) << c.before;
  }
}

// The quotes are passed in because they are part of the stored bytes; passing a plain v would
// write the entry without them.
TEST(IniTest, SetValueOfTheStoredValueKeepsTheText) {
  const std::string text = "[s]\n  k = \"v\"  \n";
  EXPECT_EQ(IniSetValue(text, "s", "k", "\"v\""), text);
}

// Line breaks and NUL are refused in all three parts. A key a=b would split at its first equals
// sign and read back as a with the value b=v, a leading semicolon would make the line a comment,
// and blanks at a key's ends would be trimmed away. A section name may start with a blank, since
// the brackets keep it.
TEST(IniTest, WhatCannotBeReadBackIsRefused) {
  struct Case {
    std::string section;
    std::string key;
    std::string value;
  } refused[] = {
      {"a\nb", "k", "v"}, {"s", "a\rb", "v"}, {"s", "k", "x\ny"}, {"s", "k", "a\0b"s},
      {"s\0"s, "k", "v"}, {"s", "a=b", "v"},  {"s", ";k", "v"},   {"s", "[k", "v"},
      {"s", " k", "v"},   {"s", "k\t", "v"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(IniCanStore(c.section, c.key, c.value)) << c.section << "/" << c.key;
    // A refusal gives nullopt, not the unchanged text, so a caller can tell it from a successful
    // edit.
    EXPECT_EQ(IniSetValue("[s]\nk=1\n", c.section, c.key, c.value), std::nullopt);
  }

  // Everything else reads back as written.
  const Case accepted[] = {
      {"s", "", "v"},   {"a]b", "k", "v"},   {" s", "k", "v"},
      {"", "k", "v"},   {"s", "k;x", "a;b"}, {"s", "k", "[x]"},
      {"s", "k]", "v"}, {"s", "a b", "="},   {"s", "\xe4\xb8\xad", "\xe6\x96\x87"},
  };
  for (const Case& c : accepted) {
    ASSERT_TRUE(IniCanStore(c.section, c.key, c.value)) << c.section << "/" << c.key;
    // The starting text lacks the target section, so each accepted row also adds a header, and the
    // section name must survive the round trip too.
    std::optional<std::string> text = IniSetValue("[t]\nx=1\n", c.section, c.key, c.value);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(IniGetValue(*text, c.section, c.key), c.value) << *text;
    EXPECT_EQ(IniGetValue(*text, "t", "x"), "1") << *text;
  }
}

// Every duplicate in the first section goes, or K=2 would become the value of k once k=1 was
// removed. A later section of the same name is not touched.
TEST(IniTest, DeleteValueRemovesTheKeysLinesOnly) {
  const EditCase cases[] = {
      {"[s]\na=1\nk=2\nb=3\n", "s", "k", "", "[s]\na=1\nb=3\n"},
      {"[s]\r\nK = 2\r\na=1\r\n", "s", "k", "", "[s]\r\na=1\r\n"},
      {"[s]\nk=1\nK=2\n[t]\nk=3\n", "s", "k", "", "[s]\n[t]\nk=3\n"},
      {"[s]\na=1\nk=2", "s", "k", "", "[s]\na=1\n"},
      {kBom + "[s]\nk=1\n", "s", "k", "", kBom + "[s]\n"},
      // Nothing to delete: the text is kept.
      {"[s]\na=1\n[s]\nk=2\n", "s", "k", "", "[s]\na=1\n[s]\nk=2\n"},
      {"[s]\n;k=1\nk\n", "s", "k", "", "[s]\n;k=1\nk\n"},
      {"k=1\n", "s", "k", "", "k=1\n"},
      {"", "s", "k", "", ""},
  };
  for (const EditCase& c : cases) {
    EXPECT_EQ(IniDeleteValue(c.before, c.section, c.key), c.after) << c.before;
  }
}

// Removing just the first copy would let the next one take its place in lookups. A section's lines
// run up to the next header, so its comments and blank lines go with it, while a byte order mark
// stays.
TEST(IniTest, DeleteSectionRemovesEveryCopyWithAllItsLines) {
  const EditCase cases[] = {
      {"; top\n[a]\nx=1\n[s]\nk=1\n; c\n\n[b]\ny=2\n", "s", "", "", "; top\n[a]\nx=1\n[b]\ny=2\n"},
      {"[a]\r\nx=1\r\n[s]\r\nk=1", "S", "", "", "[a]\r\nx=1\r\n"},
      {"[s]\n1=1\n[a]\n[S]\n2=2\n", "s", "", "", "[a]\n"},
      {"[s]\n[S]\n[a]\n", "s", "", "", "[a]\n"},
      {kBom + "[s]\nk=1\n", "s", "", "", kBom},
      {"k=1\n[a]\n", "s", "", "", "k=1\n[a]\n"},
      {"", "s", "", "", ""},
  };
  for (const EditCase& c : cases) {
    EXPECT_EQ(IniDeleteSection(c.before, c.section), c.after) << c.before;
  }
}

// Texts built from the bytes that matter to the format, in every order, hold the contract of
// every function: a set value reads back, a deleted key or section is gone, and what was not
// touched reads as before.
TEST(IniTest, EditsHoldOnArbitraryText) {
  // The s suffix keeps the bytes after the embedded NUL. CR and LF are listed twice, so line
  // breaks are drawn more often.
  const std::string alphabet = "[]=;'\" \t\r\n\r\nsSkKx\0\xEF\xBB\xBF"s;
  // The fixed seed repeats the same sequence on each run, so a failing round comes back.
  std::mt19937 random(20240229);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 48);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) {
      text.push_back(alphabet[pick(random)]);
    }
    // Random bytes seldom start with the full mark, so it is put in front of every seventh text,
    // 715 of the 5000.
    if (round % 7 == 0) {
      text.insert(0, kBom);
    }
    SCOPED_TRACE(::testing::Message() << "text: " << ::testing::PrintToString(text));

    std::optional<std::string> set = IniSetValue(text, "s", "k", "v");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(IniGetValue(*set, "s", "k"), "v");
    EXPECT_EQ(IniGetValue(*set, "x", "k"), IniGetValue(text, "x", "k"));
    // An edit neither drops nor adds the mark. Texts shorter than three bytes are fine here, as
    // substr then returns what there is.
    EXPECT_EQ(set->substr(0, 3) == kBom, text.substr(0, 3) == kBom);

    std::string deleted = IniDeleteValue(*set, "s", "k");
    EXPECT_EQ(IniGetValue(deleted, "s", "k"), std::nullopt);
    // Deletes from the unedited text as well, where the key may be missing or repeated.
    EXPECT_EQ(IniGetValue(IniDeleteValue(text, "s", "k"), "s", "k"), std::nullopt);

    std::string gone = IniDeleteSection(text, "s");
    EXPECT_TRUE(IniGetSection(gone, "s").empty());
    EXPECT_EQ(IniGetValue(gone, "x", "k"), IniGetValue(text, "x", "k"));
  }
}

// Which files are text the profile functions read, in which encoding; what cannot be read is
// refused whole rather than read in part.
TEST(IniTest, FilesAreDecodedInTheirOwnEncodingOrRefused) {
  const std::string utf16 =
      std::string("\xFF\xFE", 2) + WideToUtf16Le(L"[s]\r\nk=\u4e2d\U0001F600\r\n");
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> text;  // nullopt: refused
    IniEncoding encoding;
  } cases[] = {
      {"UTF-8", "[s]\nk=1\n", "[s]\nk=1\n", IniEncoding::kUtf8},
      {"UTF-8 with its mark", "\xEF\xBB\xBF[s]\n", "\xEF\xBB\xBF[s]\n", IniEncoding::kUtf8},
      {"empty", "", "", IniEncoding::kUtf8},
      {"UTF-16LE", utf16, "[s]\r\nk=\xE4\xB8\xAD\xF0\x9F\x98\x80\r\n", IniEncoding::kUtf16Le},
      {"UTF-16LE mark only", "\xFF\xFE", "", IniEncoding::kUtf16Le},
      {"UTF-16LE cut in a unit", utf16 + "x", std::nullopt, IniEncoding::kUtf8},
      {"UTF-16LE with a lone surrogate",
       std::string("\xFF\xFE"
                   "a\0\x00\xD8",
                   6),
       std::nullopt, IniEncoding::kUtf8},
      {"UTF-16LE with a NUL",
       std::string("\xFF\xFE"
                   "a\0\0\0",
                   6),
       std::nullopt, IniEncoding::kUtf8},
      {"UTF-16BE", std::string("\xFE\xFF\0[", 4), std::nullopt, IniEncoding::kUtf8},
      {"UTF-16 without a mark", WideToUtf16Le(L"[s]\nk=1\n"), std::nullopt, IniEncoding::kUtf8},
  };
  for (const Case& c : cases) {
    std::optional<IniFileText> decoded = IniDecodeFile(c.bytes);
    ASSERT_EQ(decoded.has_value(), c.text.has_value()) << c.what;
    if (decoded) {
      EXPECT_EQ(decoded->text, *c.text) << c.what;
      EXPECT_EQ(decoded->encoding, c.encoding) << c.what;
      EXPECT_EQ(IniEncodeFile(decoded->text, decoded->encoding), c.bytes) << c.what;
    }
  }
}

TEST(IniTest, HugeAndEndlessInputIsHandled) {
  const std::string longLine = "[s]\nk=" + std::string(8u << 20, 'a');
  EXPECT_EQ(IniGetValue(longLine, "s", "k")->size(), 8u << 20);
  // The long line has no line ending, so the edit must supply one before the new entry; the tail
  // past the old length shows just that.
  EXPECT_EQ(IniSetValue(longLine, "s", "j", "v")->substr(longLine.size()), "\nj=v\n");

  const std::string manyLines = std::string(4u << 20, '\n') + "[s]\nk=v";
  EXPECT_EQ(IniGetValue(manyLines, "s", "k"), "v");
  EXPECT_EQ(IniGetSection(manyLines, "s"), std::vector<std::string>{"k=v"});
  // The 4,194,304 empty lines come before the header and belong to no section, so they all stay.
  EXPECT_EQ(IniDeleteSection(manyLines, "s"), std::string(4u << 20, '\n'));
}

}  // namespace
}  // namespace vvr::platform
