// A private corner of the file system for one test: a fresh temporary folder that becomes
// HOME and holds every folder the service reads from the environment (XDG config, data and
// runtime folders, the machine folder). Each test runs in its own process, so tests never see
// each other's files and may run in parallel.

#ifndef VVR_TESTS_SUPPORT_SANDBOX_H_
#define VVR_TESTS_SUPPORT_SANDBOX_H_

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vvr::testing {

class Sandbox {
 public:
  Sandbox();   // creates the folders and points the environment at them
  ~Sandbox();  // restores the environment and removes everything
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path Path(std::string_view relative) const { return root_ / relative; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config() const { return root_ / "home/.config"; }
  std::filesystem::path data() const { return root_ / "home/.local/share"; }
  std::filesystem::path runtime() const { return root_ / "run"; }
  std::filesystem::path machine() const { return root_ / "machine"; }

  // Writes `content` to `relative` (parents created) and returns its full path.
  std::filesystem::path WriteFile(std::string_view relative, std::string_view content) const;
  // The whole content of a file; empty when it cannot be read.
  static std::string ReadFile(const std::filesystem::path& path);

 private:
  std::filesystem::path root_;
  struct SavedEnv;
  std::unique_ptr<SavedEnv> saved_;
};

// A fixture for tests that need nothing but a sandbox.
class SandboxTest : public ::testing::Test {
 protected:
  Sandbox sandbox_;
};

// The wide form of a path, as the platform interfaces take it.
std::wstring Wide(const std::filesystem::path& path);

// What ends the file name of a host program, and so the key the installer writes for it under
// "App Paths": Windows programs end in ".exe", and detection looks for the whole name.
#ifdef _WIN32
#define VVR_TEST_HOST_SUFFIX ".exe"
#else
#define VVR_TEST_HOST_SUFFIX ""
#endif

// What ends the file name of a library: the network library is looked for by its whole name.
#ifdef _WIN32
#define VVR_TEST_LIBRARY_SUFFIX ".dll"
#else
#define VVR_TEST_LIBRARY_SUFFIX ".so"
#endif

// The file name of the host program `name`.
std::string HostFile(std::string_view name);

}  // namespace vvr::testing

#endif  // VVR_TESTS_SUPPORT_SANDBOX_H_
