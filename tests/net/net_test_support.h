// What the tests of the loader and the online requests share: the edition "kestrel" installed
// in a sandbox with a network library of the test's choosing, its OEM host override, its log,
// and a recorder for the callbacks of the requests. The reference back end is in
// test_backend.h.

#ifndef VVR_TESTS_NET_NET_TEST_SUPPORT_H_
#define VVR_TESTS_NET_NET_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/online_config.h"
#include "platform/module.h"
#include "tests/net/fake_netlib.h"
#include "tests/support/sandbox.h"

namespace vvr::testing {

// The libraries the build made for these tests; empty when this build has none (a deployment
// other than the devkit does not trust the build's signatures).
std::filesystem::path BuiltNetworkLibrary();
std::filesystem::path FakeNetworkLibrary();
std::filesystem::path SignedLibraryWithoutEntryPoints();

// The edition "kestrel" laid out as it is installed: the host product/KestrelDesk and the
// service at product/VevovuRerera/VevovuRerera.so, so that the network library is looked for in
// product/. Requests go straight to their hosts, whatever proxy the environment names.
class KestrelProduct {
 public:
  KestrelProduct();
  ~KestrelProduct();
  KestrelProduct(const KestrelProduct&) = delete;
  KestrelProduct& operator=(const KestrelProduct&) = delete;

  const Sandbox& sandbox() const { return sandbox_; }
  std::filesystem::path folder() const { return sandbox_.Path("product"); }

  // Copies `library` into the product folder as `name`, with its signature beside it unless
  // `withSignature` is false (on Linux; a Windows library carries its signature inside the
  // file, so the copy is as signed as `library`). Returns the installed path.
  std::filesystem::path InstallLibrary(const std::filesystem::path& library, std::string_view name,
                                       bool withSignature = true) const;
  // Changes one byte of an installed file in a part the dynamic loader never reads (the
  // compiler's note), so that the file still loads but no longer matches its signature.
  void AlterOneByte(std::string_view name) const;

  // Switches the OEM host override on and sends `service` ("vevovurerera_ver",
  // "vevovurerera_detail") to `host`, as an installer writes it. Read by COnlineConfig when it
  // is constructed.
  void SetOemHost(std::string_view service, std::string_view host) const;
  // Removes every OEM entry (the flag stays).
  void ClearOemHosts() const;

  // Creates the log's marker and starts the log; the text of the log file so far.
  void SwitchLogOn() const;
  std::string LogText() const;

 private:
  Sandbox sandbox_;
  std::wstring previousModulePath_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedProxies_;
};

// Installs the fake network library as `product`'s and has the service's loader load it.
// Returns the state of the loader's instance of the fake; null, with a test failure, when it
// cannot be loaded.
FakeNetlib* LoadFakeNetworkLibrary(const KestrelProduct& product);

// Collects the calls of request callbacks; the callbacks it hands out stay safe to call after
// the recorder is gone.
class CallbackRecorder {
 public:
  CallbackRecorder();
  COnlineConfig::Callback Callback() const;
  std::vector<std::pair<int, std::string>> Calls() const;
  size_t count() const;
  // Waits until at least `count` calls arrived; false on timeout.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, std::string>> calls;
  };
  std::shared_ptr<State> state_;
};

// How often `needle` occurs in `text`.
size_t CountOf(std::string_view text, std::string_view needle);

// The module-list suffix's "YYYYMMDDhh:mm" for the local time now.
std::string MinuteStamp();

}  // namespace vvr::testing

#endif  // VVR_TESTS_NET_NET_TEST_SUPPORT_H_
