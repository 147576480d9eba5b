// Finding and loading the network library: the first of the two candidates in the host's
// folder that carries a trusted signature and offers the entry points is the one used.

#include "net/net_library_loader.h"

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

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
  Install(c.ravArovud, "RavArovud.so");
  Install(c.rirIviz, "RirIviz.so");

  NetLibraryLoader loader;
  EXPECT_EQ(loader.Load(1), c.loaded != nullptr ? TRUE : FALSE);
  const std::wstring expected =
      c.loaded != nullptr ? Wide(product_.folder() / c.loaded) : std::wstring();
  EXPECT_EQ(loader.loaded_path(), expected);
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
        LoaderCase{"FirstTrusted", Candidate::kSigned, Candidate::kMissing, "RavArovud.so"},
        LoaderCase{"BothTrusted", Candidate::kSigned, Candidate::kSigned, "RavArovud.so"},
        LoaderCase{"FirstAltered", Candidate::kAltered, Candidate::kSigned, "RirIviz.so"},
        LoaderCase{"FirstUnsigned", Candidate::kUnsigned, Candidate::kSigned, "RirIviz.so"},
        LoaderCase{"FirstWithoutEntryPoints", Candidate::kWithoutEntryPoints, Candidate::kSigned,
                   "RirIviz.so"},
        LoaderCase{"OnlySecond", Candidate::kMissing, Candidate::kSigned, "RirIviz.so"},
        LoaderCase{"OnlyAltered", Candidate::kAltered, Candidate::kMissing, nullptr},
        LoaderCase{"SecondAltered", Candidate::kMissing, Candidate::kAltered, nullptr},
        LoaderCase{"BothUntrusted", Candidate::kUnsigned, Candidate::kAltered, nullptr},
        LoaderCase{"None", Candidate::kMissing, Candidate::kMissing, nullptr}),
    [](const ::testing::TestParamInfo<LoaderCase>& each) { return each.param.label; });

// The library belongs in the host's folder, one level above the service's own.
TEST(NetLibraryLoaderFolderTest, LibraryBesideTheServiceIsNotLookedFor) {
  if (vvr::testing::BuiltNetworkLibrary().empty()) {
    GTEST_SKIP() << "this deployment does not trust the build's signatures";
  }
  vvr::testing::KestrelProduct product;
  product.InstallLibrary(vvr::testing::BuiltNetworkLibrary(), "VevovuRerera/RavArovud.so");
  NetLibraryLoader loader;
  EXPECT_EQ(loader.Load(1), FALSE);
  EXPECT_EQ(loader.CreateTask(), nullptr);
  EXPECT_EQ(loader.Load(-1), FALSE);
}

}  // namespace
