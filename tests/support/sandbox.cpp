/*
 * Builds a temporary folder tree, points the process's environment at it and undoes both at the
 * end. The constructor records the old values of kVariables before it sets any of them, and the
 * destructor restores just what was recorded, so a variable set here must also be in that list.
 * The environment belongs to the whole process: sandboxes that overlap must end in reverse order.
 */
#include "tests/support/sandbox.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/text.h"

namespace vvr::testing {

namespace {

const char* const kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                  "VEVOVURERERA_MACHINE_DIR"};

}  // namespace

struct Sandbox::SavedEnv {
  std::map<std::string, std::optional<std::string>> values;
};

Sandbox::Sandbox() : saved_(std::make_unique<SavedEnv>()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vvr-test-XXXXXX").string();
  // mkdtemp writes the folder's real name over the six X's, so it needs a writable copy that ends
  // in a NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a sandbox under " << pattern;
  }
  root_ = buffer.data();
  for (const char* name : kVariables) {
    const char* value = getenv(name);
    // nullopt stands for a variable that was not set, which the destructor unsets again; one set
    // to an empty text is restored as empty.
    saved_->values[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::filesystem::create_directories(config());
  std::filesystem::create_directories(data());
  std::filesystem::create_directories(machine());
  std::filesystem::create_directories(runtime());
  // XDG asks for a runtime folder that its user alone can enter, mode 0700.
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
  setenv("HOME", home().c_str(), 1);
  setenv("XDG_CONFIG_HOME", config().c_str(), 1);
  setenv("XDG_DATA_HOME", data().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
  setenv("VEVOVURERERA_MACHINE_DIR", machine().c_str(), 1);
}

Sandbox::~Sandbox() {
  for (const auto& [name, value] : saved_->values) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::error_code ignored;
  // A test may have made parts read-only; give them back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator goes into a folder at the next increment, so a folder that was closed to
    // reading has been opened by then.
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
