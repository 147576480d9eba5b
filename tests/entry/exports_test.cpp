// The library's exports reached as a host reaches them: by name, from the loaded file.

#include <cwchar>
#include <memory>

#include <gtest/gtest.h>

#include "entry/tray_client.h"
#include "platform/module.h"
#include "tests/support/sandbox.h"

namespace vvr::testing {
namespace {

// Checks the client that CreateTrayClient hands out and the buffer rules of GetMid2. The fixture
// loads the built library before each test, and Find turns a symbol into a typed function pointer.
// Expected failures are HRESULT bit patterns cast to int32_t, so they are negative.
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057u);
constexpr int32_t kNotImplemented = static_cast<int32_t>(0x80004001u);
constexpr int32_t kFailed = static_cast<int32_t>(0x80004005u);

class ExportsTest : public SandboxTest {
 protected:
  void SetUp() override {
    platform::Status loaded = platform::DynamicLibrary::Load(Wide(VVR_SERVICE_LIBRARY), &library_);
    ASSERT_TRUE(loaded.ok()) << loaded.message();
  }

  template <typename Function>
  Function Find(const char* name) const {
    // The cast cannot check the signature, so the caller must name the matching type and test for
    // null before calling.
    return reinterpret_cast<Function>(library_->Symbol(name));
  }

  std::unique_ptr<platform::DynamicLibrary> library_;
};

TEST_F(ExportsTest, CreateTrayClientGivesAClientThatIsNotStarted) {
  auto create = Find<CreateTrayClientFunction>("CreateTrayClient");
  ASSERT_NE(create, nullptr);
  ASSERT_NE(Find<RunVevovuRereraFunction>("RunVevovuRerera"), nullptr);
  ITrayClient* client = create(0, 0);
  ASSERT_NE(client, nullptr);
  wchar_t name[260];
  EXPECT_EQ(client->GetName(name, 260), 1);
  EXPECT_STREQ(name, L"VevovuRereraTrayClient");
  EXPECT_EQ(client->HostCall10(1, 2, 3, 4), kNotImplemented);
  // Stop on a client that was never started still answers 1.
  EXPECT_EQ(client->Stop(), 1);
  client->Release();
  // The arguments are ignored.
  ITrayClient* another = create(12345, -1);
  ASSERT_NE(another, nullptr);
  another->Release();
}

TEST_F(ExportsTest, GetMid2AnswersAsTheIdentifierDoes) {
  auto getMid2 = Find<GetMid2Function>("GetMid2");
  ASSERT_NE(getMid2, nullptr);
  wchar_t buffer[64];
  EXPECT_EQ(getMid2(nullptr, 64), kInvalidArgument);
  EXPECT_EQ(getMid2(buffer, 49), kInvalidArgument);
  // Fifty is the smallest size accepted, although the identifier has 44 characters. Failing to get
  // one is allowed, and the buffer is then not read.
  int32_t result = getMid2(buffer, 50);
  ASSERT_TRUE(result == 0 || result == kFailed) << result;
  if (result == 0) {
    EXPECT_EQ(wcslen(buffer), 44u);
  }
}

}  // namespace
}  // namespace vvr::testing
