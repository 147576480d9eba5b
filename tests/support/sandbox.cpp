#include "tests/support/sandbox.h"

#include <stdlib.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/text.h"

namespace vvr::testing {

namespace {

#ifdef _WIN32
// Windows keeps the session's folder (RuntimeDir) under the temporary folder, which TMP and
// TEMP name. The shell folders come from the user's profile, not from the environment.
const char* const kVariables[] = {"TMP", "TEMP", "USERPROFILE"};
#else
const char* const kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                  "VEVOVURERERA_MACHINE_DIR"};
#endif

void SetVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  // Sets the process's environment block too, which the system's own calls read.
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void UnsetVariable(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// A new folder of a random name under the system's temporary folder; empty when none could be
// made.
std::filesystem::path MakeTemporaryFolder() {
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) {
    return {};
  }
  std::random_device seed;
  std::mt19937_64 random(seed());
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "vvr-test-";
    for (int i = 0; i < 8; ++i) {
      name.push_back(kLetters[random() % (sizeof(kLetters) - 1)]);
    }
    // create_directory is false for a folder that already exists: another name then.
    if (std::filesystem::create_directory(temp / name, error)) {
      std::filesystem::permissions(temp / name, std::filesystem::perms::owner_all, error);
      return temp / name;
    }
  }
  return {};
}

}  // namespace

struct Sandbox::SavedEnv {
  std::map<std::string, std::optional<std::string>> values;
};

Sandbox::Sandbox() : saved_(std::make_unique<SavedEnv>()) {
  root_ = MakeTemporaryFolder();
  if (root_.empty()) {
    ADD_FAILURE() << "cannot create a sandbox in the temporary folder";
  }
  for (const char* name : kVariables) {
    const char* value = getenv(name);
    saved_->values[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::filesystem::create_directories(config());
  std::filesystem::create_directories(data());
  std::filesystem::create_directories(machine());
  std::filesystem::create_directories(runtime());
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
#ifdef _WIN32
  SetVariable("TMP", runtime().string());
  SetVariable("TEMP", runtime().string());
  SetVariable("USERPROFILE", home().string());
#else
  SetVariable("HOME", home().string());
  SetVariable("XDG_CONFIG_HOME", config().string());
  SetVariable("XDG_DATA_HOME", data().string());
  SetVariable("XDG_RUNTIME_DIR", runtime().string());
  SetVariable("VEVOVURERERA_MACHINE_DIR", machine().string());
#endif
}

Sandbox::~Sandbox() {
  for (const auto& [name, value] : saved_->values) {
    if (value) {
      SetVariable(name.c_str(), *value);
    } else {
      UnsetVariable(name.c_str());
    }
  }
  std::error_code ignored;
  // A test may have made parts read-only; give them back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path Sandbox::WriteFile(std::string_view relative,
                                         std::string_view content) const {
  std::filesystem::path path = root_ / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path;
}

std::string Sandbox::ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::wstring Wide(const std::filesystem::path& path) {
  return platform::PathToWide(path.string());
}

}  // namespace vvr::testing
