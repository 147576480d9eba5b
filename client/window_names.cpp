/*
 * Works out the window class and stub prefix by which a client and the service find each other.
 * ResolveWindowNames tries the names given, then a product code, then edition detection, then the
 * executable's folder; the first source that applies settles the result, even when that is a
 * failure.
 */
#include "client/window_names.h"

#include "edition/edition.h"
#include "platform/module.h"
#include "platform/paths.h"

namespace vvr::client {

namespace {

// The service's own rule: one folder between its file's folder and the host's.
constexpr int kLevels = 1;

// Rows may leave a name null or empty; without the check an empty one could match the folder
// itself.
bool FileIn(const std::wstring& folder, const wchar_t* name) {
  return name != nullptr && *name != L'\0' &&
         platform::PathExists(platform::JoinPath(folder, name));
}

// Accepts null, so lookups can be passed straight in; *out is written only on success.
NamesResult NamesOf(const EditionRow* row, ipc::ChannelNames* out) {
  if (row == nullptr || row->mainWndClass == nullptr || *row->mainWndClass == L'\0' ||
      row->stubWndPrefix == nullptr || *row->stubWndPrefix == L'\0') {
    return NamesResult::kNoEdition;
  }
  *out = ipc::ChannelNames{row->mainWndClass, row->stubWndPrefix};
  return NamesResult::kOk;
}

}  // namespace

const EditionRow* EditionRowInFolder(const std::wstring& folder) {
  if (folder.empty()) {
    return nullptr;
  }
  for (const EditionRow& row : CurrentDeployment().editions) {
    if (FileIn(folder, row.hostExe) || FileIn(folder, row.altHostExe)) {
      return &row;
    }
  }
  return nullptr;
}

NamesResult ResolveWindowNames(const std::wstring& mainWndClass, const std::wstring& stubWndPrefix,
                               const std::wstring& productCode, ipc::ChannelNames* out) {
  // A class without a prefix, or the reverse, is refused rather than completed from an edition.
  if (!mainWndClass.empty() || !stubWndPrefix.empty()) {
    if (mainWndClass.empty() || stubWndPrefix.empty()) {
      return NamesResult::kIncomplete;
    }
    *out = ipc::ChannelNames{mainWndClass, stubWndPrefix};
    return NamesResult::kOk;
  }
  if (!productCode.empty()) {
    for (const EditionRow& row : CurrentDeployment().editions) {
      if (row.productCode != nullptr && productCode == row.productCode) {
        return NamesOf(&row, out);
      }
    }
    // An unknown code ends here, so detection never substitutes another edition for it.
    return NamesResult::kNoEdition;
  }
  if (const EditionRow* row = DetectEditionRow(kLevels)) {
    return NamesOf(row, out);
  }
  std::wstring folder = platform::HostExecutablePath();
  if (!platform::RemoveLastComponent(&folder)) {
    return NamesResult::kNoEdition;
  }
  return NamesOf(EditionRowInFolder(folder), out);
}

}  // namespace vvr::client
