#include "base/log.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/module.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sandbox.h"

namespace {

using vvr::testing::Sandbox;
using vvr::testing::Wide;

constexpr char kHeader[] =
    "\r\r\n================== Start Log:2024-02-03 07:05:09  ==================\r\n";
constexpr char kStamp[] = "2024-02-03 07:05:09 ";

class LogTest : public ::testing::Test {
 protected:
  LogTest() {
    clock_.SetNow({2024, 2, 3, 7, 5, 9, 0});
    // LogBytes reads setup_cfgcenter.log, whose first part is the stem of this path; the
    // destructor puts the previous path back.
    previousHost_ = vvr::platform::SetHostExecutablePathForTesting(L"/opt/kestrel/setup.exe");
  }
  ~LogTest() override { vvr::platform::SetHostExecutablePathForTesting(previousHost_); }

  // The marker has to be in place before Init, the one moment it is looked at. The logger outlives
  // each fixture, so it is reset before being pointed at the new sandbox.
  void Start(bool withMarker) {
    if (withMarker) {
      sandbox_.WriteFile("data/Log/VevovuRerera.log.on", "");
    }
    std::filesystem::create_directories(sandbox_.Path("data"));
    SmartLogger().ResetForTesting();
    SmartLogger().Init(Wide(sandbox_.Path("data")));
  }

  std::string LogBytes() const {
    return Sandbox::ReadFile(sandbox_.Path("data/Log/setup_cfgcenter.log"));
  }

  Sandbox sandbox_;
  vvr::testing::FakeClock clock_;
  std::wstring previousHost_;
};

TEST_F(LogTest, WithoutTheMarkerNothingIsCreated) {
  Start(false);
  for (int i = 0; i < 300; ++i) {
    SmartLogW(L"line %d", i);
    SmartLogA("line %d", i);
  }
  EXPECT_FALSE(IsSmartLogOn());
  EXPECT_FALSE(std::filesystem::exists(sandbox_.Path("data/Log")));
}

TEST_F(LogTest, HeaderOnceThenStampedLinesInCodePage936WithCrLf) {
  Start(true);
  ASSERT_TRUE(IsSmartLogOn());
  SmartLogW(L"Enter Vevovu Rerera Main UI thread, tid=%d", 42);
  // A text with its own line feed still ends in a single CR LF, with no blank line after it.
  SmartLogW(L"already ends\n");
  // The percent sign arrives as an argument, not in the format, so it must come out unchanged.
  SmartLogW(L"%ls", L"\u4e2d\u6587 100%20");
  // Narrow text goes in as UTF-8: the three bytes e4 b8 ad come out as the two bytes d6 d0 in code
  // page 936.
  SmartLogA("narrow %s", "\xe4\xb8\xad");
  std::string expected =
      std::string(kHeader) + kStamp + "Enter Vevovu Rerera Main UI thread, tid=42\r\n" + kStamp +
      "already ends\r\n" + kStamp + "\xd6\xd0\xce\xc4 100%20\r\n" + kStamp + "narrow \xd6\xd0\r\n";
  EXPECT_EQ(LogBytes(), expected);
  EXPECT_EQ(SmartLogger().file_path(), Wide(sandbox_.Path("data/Log/setup_cfgcenter.log")));
}

// A line is one line whatever its arguments hold: control characters in them are escaped (the
// tab of the service's own texts and a final line feed stay), and LogText, for clients' texts,
// escapes every control character and the backslash too.
TEST_F(LogTest, ArgumentsCannotStartALineOfTheirOwn) {
  Start(true);
  SmartLogW(L"ids=%ls end", L"x\r\nFAKE LINE=1");
  SmartLogA("doc [%s]\t\tkept", "a\nb\x01\x1f");
  SmartLogSizedA(64, "sized %s", "\r");
  SmartLogW(L"client [%ls]", LogText(L"t\tb\\\x7f\x01").c_str());
  SmartLogW(L"%ls", std::wstring(L"n\0ul", 4).c_str());  // a NUL ends a %ls argument
  SmartLogW(L"%ls", LogText(std::wstring(L"n\0ul", 4)).c_str());
  SmartLogA("%s", LogText(std::string_view("\r\n\\")).c_str());
  std::string expected = std::string(kHeader) + kStamp + "ids=x\\r\\nFAKE LINE=1 end\r\n" + kStamp +
                         "doc [a\\nb\\x01\\x1F]\t\tkept\r\n" + kStamp + "sized \\r\r\n" + kStamp +
                         "client [t\\tb\\\\\x7f\\x01]\r\n" + kStamp + "n\r\n" + kStamp +
                         "n\\x00ul\r\n" + kStamp + "\\r\\n\\\\\r\n";
  EXPECT_EQ(LogBytes(), expected);
}

TEST_F(LogTest, LinesPastTheLimitAreDroppedWhole) {
  Start(true);
  struct Case {
    const char* what;
    void (*log)(const std::string& text);
    size_t longest;
  } cases[] = {
      {"SmartLogW", [](const std::string& t) { SmartLogW(L"%s", t.c_str()); }, 511},
      {"SmartLogA", [](const std::string& t) { SmartLogA("%s", t.c_str()); }, 511},
      {"SmartLogSizedA", [](const std::string& t) { SmartLogSizedA(1024, "%s", t.c_str()); }, 1043},
  };
  for (const Case& c : cases) {
    // Starting each case without a file keeps the previous case's lines out of the search below.
    std::filesystem::remove(sandbox_.Path("data/Log/setup_cfgcenter.log"));
    c.log(std::string(c.longest, 'a'));
    c.log(std::string(c.longest + 1, 'b'));
    std::string bytes = LogBytes();
    EXPECT_NE(bytes.find(std::string(c.longest, 'a') + "\r\n"), std::string::npos) << c.what;
    // Neither the header nor the stamp contains a 'b', so a single one would mean that part of the
    // overlong line was written.
    EXPECT_EQ(bytes.find('b'), std::string::npos) << c.what;
  }
}

TEST_F(LogTest, TheMarkerIsReadOnlyAtInit) {
  Start(true);
  std::filesystem::remove(sandbox_.Path("data/Log/VevovuRerera.log.on"));
  SmartLogW(L"still logging");
  EXPECT_NE(LogBytes().find("still logging"), std::string::npos);
}

TEST_F(LogTest, AHeaderWaitsUntilAWriteSucceeds) {
  Start(true);
  // A folder where the file should be makes the open fail.
  std::filesystem::create_directories(sandbox_.Path("data/Log/setup_cfgcenter.log"));
  SmartLogW(L"lost");
  std::filesystem::remove(sandbox_.Path("data/Log/setup_cfgcenter.log"));
  SmartLogW(L"kept");
  // The failed first write must not use up the header: it appears here, ahead of the first line
  // that got through.
  EXPECT_EQ(LogBytes(), std::string(kHeader) + kStamp + "kept\r\n");
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
  Start(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread pads with its own letter, 'a' for thread 0 up to 'h' for thread 7, so a
        // mixed line betrays itself.
        SmartLogW(L"thread %d line %d %ls", t, i, std::wstring(200, L'a' + t).c_str());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // sizeof counts the terminating NUL, hence the - 1 to skip exactly the header.
  std::string bytes = LogBytes().substr(sizeof(kHeader) - 1);
  size_t lines = 0;
  for (size_t start = 0; start < bytes.size(); ++lines) {
    size_t end = bytes.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string line = bytes.substr(start, end - start);
    int t = -1;
    int i = -1;
    ASSERT_EQ(sscanf(line.c_str() + sizeof(kStamp) - 1, "thread %d line %d", &t, &i), 2) << line;
    EXPECT_EQ(line.substr(line.size() - 200), std::string(200, 'a' + t)) << line;
    start = end + 2;
  }
  // 8 threads times 50 lines: none lost, none split.
  EXPECT_EQ(lines, 400u);
}

}  // namespace
