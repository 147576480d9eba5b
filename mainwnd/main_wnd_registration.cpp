// The main window's side of client registration that its start-up needs: the pending set
// loaded from the registration file.

#include <string>
#include <string_view>
#include <vector>

#include "edition/identity.h"
#include "mainwnd/main_wnd.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace platform = vvr::platform;

namespace {

constexpr wchar_t kRegistrationFolder[] = L"VevovuRerera";
constexpr wchar_t kRegistrationFileName[] = L"regclient.dat";
constexpr wchar_t kRegistrationSection[] = L"VevovuRereraIDS";
// The largest section buffer the loader grows to, in characters. A section is read into a
// buffer doubled from 1024 up to this size; one that does not fit even then is not loaded.
constexpr size_t kMaxSectionChars = 32768;

std::wstring_view Trimmed(std::wstring_view text) {
  constexpr std::wstring_view kSpace = L" \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::wstring_view::npos) {
    return std::wstring_view();
  }
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

int CMainWnd::LoadRegClients() {
  std::wstring path;
  {
    _BaseModule::CAutoLocker lock(&pendingLock_);
    if (registrationFile_.empty()) {
      std::wstring dataDirectory = GetDataDirectory(1);
      if (dataDirectory.empty()) {
        // No edition detected: there is no data directory, and a path made from nothing would
        // name a file in whatever folder the host runs in.
        return 0;
      }
      std::wstring folder = platform::JoinPath(dataDirectory, kRegistrationFolder);
      if (!platform::IsDirectory(folder)) {
        platform::CreateDirectories(folder);
      }
      registrationFile_ = platform::JoinPath(folder, kRegistrationFileName);
    }
    path = registrationFile_;
  }
  if (!platform::PathExists(path)) {
    return 0;
  }
  std::vector<std::wstring> entries = platform::ProfileGetSection(path, kRegistrationSection);
  // The section as a block of NUL-terminated entries: it fits a buffer of n characters when
  // it needs fewer than n - 2 (the profile function's "did not fit" answer).
  size_t needed = 0;
  for (const std::wstring& entry : entries) {
    needed += entry.size() + 1;
  }
  if (needed >= kMaxSectionChars - 2 || entries.empty()) {
    return 0;
  }
  _BaseModule::CAutoLocker lock(&pendingLock_);
  pending_.clear();
  for (const std::wstring& entry : entries) {
    size_t equals = entry.find(L'=');
    if (equals == std::wstring::npos) {
      continue;
    }
    if (Trimmed(std::wstring_view(entry).substr(equals + 1)) == L"1") {
      pending_.insert(entry.substr(0, equals));
    }
  }
  return 1;
}
