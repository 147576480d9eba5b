// Finding and loading the network library: the first of the two candidates in the host's
// folder that carries a trusted signature and offers the entry points is the one used.

#include "net/net_library_loader.h"

#ifdef __linux__
#include <fcntl.h>
#include <stdio.h>
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "net/net_library_outcome.h"
#include "net/signer_check.h"
#include "platform/module.h"
#include "platform/thread.h"
#include "tests/net/net_test_support.h"

namespace {

using vvr::testing::Wide;

enum class Candidate {
  kMissing,
  kSigned,             // the build's library with its signature
  kAltered,            // the same, one byte changed after signing
  kUnsigned,           // the build's library without a signature
  kWithoutEntryPoints  // a library the build signed that is no network library
};

struct LoaderCase {
  const char* label;
  Candidate ravArovud;
  Candidate rirIviz;
  const char* loaded;  // the file used, or null for none
};

void PrintTo(const LoaderCase& c, std::ostream* out) {
  *out << c.label;
}

// The reason the log gives for a candidate that is refused, null for one that is not.
const char* RefusalOf(Candidate candidate) {
  switch (candidate) {
    case Candidate::kAltered:
      return "the signature does not match";
    case Candidate::kUnsigned:
      return ".p7s";  // names the missing signature file
    case Candidate::kWithoutEntryPoints:
      return "it does not export HttpInit and HttpUninit";
    case Candidate::kMissing:
    case Candidate::kSigned:
      return nullptr;
  }
  return nullptr;
}

class NetLibraryLoaderTest : public ::testing::TestWithParam<LoaderCase> {
 protected:
  void SetUp() override {
    if (vvr::testing::BuiltNetworkLibrary().empty() ||
        vvr::testing::SignedLibraryWithoutEntryPoints().empty()) {
      GTEST_SKIP() << "this deployment does not trust the build's signatures";
    }
  }

  void Install(Candidate candidate, const char* name) {
    switch (candidate) {
      case Candidate::kMissing:
        return;
      case Candidate::kSigned:
        product_.InstallLibrary(vvr::testing::BuiltNetworkLibrary(), name);
        return;
      case Candidate::kAltered:
        product_.InstallLibrary(vvr::testing::BuiltNetworkLibrary(), name);
        product_.AlterOneByte(name);
        return;
      case Candidate::kUnsigned:
        product_.InstallLibrary(vvr::testing::BuiltNetworkLibrary(), name, false);
        return;
      case Candidate::kWithoutEntryPoints:
        product_.InstallLibrary(vvr::testing::SignedLibraryWithoutEntryPoints(), name);
        return;
    }
  }

  vvr::testing::KestrelProduct product_;
};

TEST_P(NetLibraryLoaderTest, FirstTrustedCandidateIsUsed) {
  const LoaderCase& c = GetParam();
  Install(c.ravArovud, "RavArovud" VVR_TEST_LIBRARY_SUFFIX);
  Install(c.rirIviz, "RirIviz" VVR_TEST_LIBRARY_SUFFIX);
  product_.SwitchLogOn();

  NetLibraryLoader loader;
  EXPECT_EQ(loader.Load(1), c.loaded != nullptr ? TRUE : FALSE);

  // One log line for each candidate tried and refused, with its reason; the second candidate is
  // tried only when the first was not loaded.
  const std::string log = product_.LogText();
  const bool firstLoaded =
      c.loaded != nullptr && std::string(c.loaded) == "RavArovud" VVR_TEST_LIBRARY_SUFFIX;
  const struct {
    const char* name;
    const char* reason;
  } refusals[] = {
      {"RavArovud" VVR_TEST_LIBRARY_SUFFIX, RefusalOf(c.ravArovud)},
      {"RirIviz" VVR_TEST_LIBRARY_SUFFIX, firstLoaded ? nullptr : RefusalOf(c.rirIviz)}};
  for (const auto& refusal : refusals) {
    const std::string line =
        "network library " + (product_.folder() / refusal.name).string() + " refused: ";
    ASSERT_EQ(vvr::testing::CountOf(log, line), refusal.reason != nullptr ? 1u : 0u)
        << refusal.name << "\n"
        << log;
    if (refusal.reason != nullptr) {
      const std::string rest = log.substr(log.find(line) + line.size());
      EXPECT_NE(rest.substr(0, rest.find("\r\n")).find(refusal.reason), std::string::npos) << log;
    }
  }
  const std::wstring expected =
      c.loaded != nullptr ? Wide(product_.folder() / c.loaded) : std::wstring();
  EXPECT_EQ(loader.loaded_path(), expected);

  // The outcome is kept beside the cache, with the reasons the log gave.
  const std::string recordText = vvr::testing::Sandbox::ReadFile(
      product_.sandbox().config() / "Kestrel/VevovuRerera/netlib.state");
  std::optional<vvr::NetLibraryOutcome> record = vvr::ParseNetLibraryOutcome(recordText);
  ASSERT_TRUE(record.has_value()) << recordText;
  EXPECT_EQ(record->processId, vvr::platform::CurrentProcessId());
  const std::string line = vvr::NetLibraryOutcomeLine(*record);
  if (c.loaded != nullptr) {
    EXPECT_EQ(line, "network library: loaded: " + (product_.folder() / c.loaded).string());
  } else if (c.ravArovud == Candidate::kMissing && c.rirIviz == Candidate::kMissing) {
    EXPECT_EQ(line, "network library: missing: no RavArovud.so or RirIviz.so in " +
                        product_.folder().string());
  } else {
    EXPECT_EQ(line.rfind("network library: refused: ", 0), 0u) << line;
    for (const auto& refusal : refusals) {
      if (refusal.reason != nullptr) {
        EXPECT_NE(line.find((product_.folder() / refusal.name).string() + ": "), std::string::npos)
            << line;
        EXPECT_NE(line.find(refusal.reason), std::string::npos) << line;
      }
    }
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
  }
  std::shared_ptr<IHttpTask> task = loader.CreateTask();
  EXPECT_EQ(task != nullptr, c.loaded != nullptr) << "a task exactly when a library is held";

  if (c.loaded != nullptr) {
    // A second load keeps the library it holds.
    EXPECT_EQ(loader.Load(1), TRUE);
    EXPECT_EQ(loader.loaded_path(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NetLibraryLoaderTest,
    ::testing::Values(
        LoaderCase{"FirstTrusted", Candidate::kSigned, Candidate::kMissing,
                   "RavArovud" VVR_TEST_LIBRARY_SUFFIX},
        LoaderCase{"BothTrusted", Candidate::kSigned, Candidate::kSigned,
                   "RavArovud" VVR_TEST_LIBRARY_SUFFIX},
        LoaderCase{"FirstAltered", Candidate::kAltered, Candidate::kSigned,
                   "RirIviz" VVR_TEST_LIBRARY_SUFFIX},
        LoaderCase{"FirstUnsigned", Candidate::kUnsigned, Candidate::kSigned,
                   "RirIviz" VVR_TEST_LIBRARY_SUFFIX},
        LoaderCase{"FirstWithoutEntryPoints", Candidate::kWithoutEntryPoints, Candidate::kSigned,
                   "RirIviz" VVR_TEST_LIBRARY_SUFFIX},
        LoaderCase{"OnlySecond", Candidate::kMissing, Candidate::kSigned,
                   "RirIviz" VVR_TEST_LIBRARY_SUFFIX},
        LoaderCase{"OnlyAltered", Candidate::kAltered, Candidate::kMissing, nullptr},
        LoaderCase{"SecondAltered", Candidate::kMissing, Candidate::kAltered, nullptr},
        LoaderCase{"BothUntrusted", Candidate::kUnsigned, Candidate::kAltered, nullptr},
        LoaderCase{"None", Candidate::kMissing, Candidate::kMissing, nullptr}),
    [](const ::testing::TestParamInfo<LoaderCase>& each) { return each.param.label; });

// Someone swaps the file between its check and its load: by its name it is other code now, yet
// what loads is the code that was checked.
enum class Swap { kExchange, kRenameOver, kOverwriteInPlace };

class SwappedAfterTheCheckTest : public ::testing::TestWithParam<Swap> {};

TEST_P(SwappedAfterTheCheckTest, TheCheckedCodeLoads) {
  if (vvr::testing::BuiltNetworkLibrary().empty() ||
      vvr::testing::SignedLibraryWithoutEntryPoints().empty()) {
    GTEST_SKIP() << "this deployment does not trust the build's signatures";
  }
  vvr::testing::KestrelProduct product;
  const std::filesystem::path checked = product.InstallLibrary(vvr::testing::BuiltNetworkLibrary(),
                                                               "RavArovud" VVR_TEST_LIBRARY_SUFFIX);
  const std::filesystem::path other = product.InstallLibrary(
      vvr::testing::SignedLibraryWithoutEntryPoints(), "other" VVR_TEST_LIBRARY_SUFFIX, false);
  std::unique_ptr<vvr::platform::VerifiedLibraryImage> image;
  std::string reason;
  ASSERT_TRUE(vvr::CheckLibrarySigner(Wide(checked), &image, &reason)) << reason;

  switch (GetParam()) {
    case Swap::kExchange:
#ifdef __linux__
      ASSERT_EQ(renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, checked.c_str(), RENAME_EXCHANGE), 0);
      break;
#else
      // Swapping two names in one step is a call of Linux's own; the Windows list leaves the
      // case out.
      GTEST_SKIP() << "no exchange of two names here";
#endif
    case Swap::kRenameOver:
      std::filesystem::rename(other, checked);
      break;
    case Swap::kOverwriteInPlace: {
      const std::string bytes = vvr::testing::Sandbox::ReadFile(other);
      std::ofstream(checked, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      break;
    }
  }
  std::unique_ptr<vvr::platform::DynamicLibrary> byName;
  ASSERT_TRUE(vvr::platform::DynamicLibrary::Load(Wide(checked), &byName).ok());
  ASSERT_EQ(byName->Symbol(vvr::kHttpInitName), nullptr) << "the file is the other code now";

  std::unique_ptr<vvr::platform::DynamicLibrary> loaded;
  vvr::platform::Status status =
      vvr::platform::DynamicLibrary::LoadVerified(std::move(image), &loaded);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_NE(loaded->Symbol(vvr::kHttpInitName), nullptr);
  EXPECT_NE(loaded->Symbol(vvr::kHttpUninitName), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedAfterTheCheckTest,
                         ::testing::Values(Swap::kExchange, Swap::kRenameOver,
                                           Swap::kOverwriteInPlace),
                         [](const ::testing::TestParamInfo<Swap>& each) {
                           switch (each.param) {
                             case Swap::kExchange:
                               return "Exchange";
                             case Swap::kRenameOver:
                               return "RenameOver";
                             case Swap::kOverwriteInPlace:
                               return "OverwriteInPlace";
                           }
                           return "Unknown";
                         });

// The library belongs in the host's folder, one level above the service's own.
TEST(NetLibraryLoaderFolderTest, LibraryBesideTheServiceIsNotLookedFor) {
  if (vvr::testing::BuiltNetworkLibrary().empty()) {
    GTEST_SKIP() << "this deployment does not trust the build's signatures";
  }
  vvr::testing::KestrelProduct product;
  product.InstallLibrary(vvr::testing::BuiltNetworkLibrary(),
                         "VevovuRerera/RavArovud" VVR_TEST_LIBRARY_SUFFIX);
  NetLibraryLoader loader;
  EXPECT_EQ(loader.Load(1), FALSE);
  EXPECT_EQ(loader.CreateTask(), nullptr);
  EXPECT_EQ(loader.Load(-1), FALSE);
}

}  // namespace

namespace outcome {

// The record is read back as written, whatever a reason holds; a text that is no record is
// none.
TEST(NetLibraryOutcomeTest, ReadsBackWhatWasWrittenAndNothingElse) {
  using Kind = vvr::NetLibraryOutcome::Kind;
  vvr::NetLibraryOutcome refused{Kind::kRefused, "", "a.so: bad\r\nsignature; b.so: gone", 42};
  std::optional<vvr::NetLibraryOutcome> read =
      vvr::ParseNetLibraryOutcome(vvr::FormatNetLibraryOutcome(refused));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->kind, Kind::kRefused);
  EXPECT_EQ(read->reason, "a.so: bad  signature; b.so: gone") << "kept to one line";
  EXPECT_EQ(read->processId, 42u);
  EXPECT_EQ(vvr::NetLibraryOutcomeLine(*read),
            "network library: refused: a.so: bad  signature; b.so: gone");

  vvr::NetLibraryOutcome loaded{Kind::kLoaded, "/p/RavArovud.so", "", 7};
  read = vvr::ParseNetLibraryOutcome(vvr::FormatNetLibraryOutcome(loaded));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(vvr::NetLibraryOutcomeLine(*read), "network library: loaded: /p/RavArovud.so");

  for (const char* text :
       {"", "[NetLibrary]\noutcome=maybe\n", "[Other]\noutcome=loaded\n", "outcome=loaded\n"}) {
    EXPECT_FALSE(vvr::ParseNetLibraryOutcome(text).has_value()) << text;
  }
}

}  // namespace outcome
