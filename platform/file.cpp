// The file calls that are the same on every system: they are made of the system's own.

#include "platform/file.h"

namespace vvr::platform {

Status ReplaceFile(std::wstring_view path, std::string_view data) {
  bool given = false;
  return ReplaceFile(path, [&]() -> std::string_view {
    const bool first = !given;
    given = true;
    return first ? data : std::string_view();
  });
}

}  // namespace vvr::platform
