// A throw-away folder for a benchmark process, with the user's and the machine's data folders
// pointed into it, so that a benchmark never touches the real ones.

#ifndef VVR_BENCH_SCRATCH_FOLDERS_H_
#define VVR_BENCH_SCRATCH_FOLDERS_H_

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace vvr::bench {

class ScratchFolders {
 public:
  // Makes the folder "<temp>/<prefix>-XXXXXX" and sets XDG_CONFIG_HOME, XDG_DATA_HOME and
  // VEVOVURERERA_MACHINE_DIR to folders inside it. ok() is false, with the reason printed, when
  // it cannot.
  explicit ScratchFolders(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      return;
    }
    root_ = pattern;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "VEVOVURERERA_MACHINE_DIR"}) {
      std::filesystem::path path = root_ / name;
      std::filesystem::create_directories(path);
      setenv(name, path.c_str(), 1);
    }
  }
  // Removes the folder. A child process that ends with _exit leaves it to its parent.
  ~ScratchFolders() {
    std::error_code ignored;
    if (!root_.empty()) {
      std::filesystem::remove_all(root_, ignored);
    }
  }
  ScratchFolders(const ScratchFolders&) = delete;
  ScratchFolders& operator=(const ScratchFolders&) = delete;

  bool ok() const { return !root_.empty(); }

 private:
  std::filesystem::path root_;
};

}  // namespace vvr::bench

#endif  // VVR_BENCH_SCRATCH_FOLDERS_H_
