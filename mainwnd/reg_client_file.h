// The registration file's reading as a pure function over its bytes: which ids strings the
// last run left waiting to register again. CMainWnd::LoadRegClients puts the file around it,
// and a fuzzer drives it directly.

#ifndef VVR_MAINWND_REG_CLIENT_FILE_H_
#define VVR_MAINWND_REG_CLIENT_FILE_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vvr {

// The file's one section: one key per ids string that ever registered, "1" while it is
// expected at the next start, "0" once it was given up on.
inline constexpr wchar_t kRegClientSection[] = L"VevovuRereraIDS";

// The ids strings of the section whose value is "1" (blanks around it ignored), read as the
// profile functions read a section. Of keys that differ only in ASCII case, each spelling is
// an ids string of its own, but all go by the value of the first of them: the one a write to
// any of them changes. Nothing when the section is missing or empty, or when it
// does not fit the section buffer (1024 characters doubled up to 32768): the caller then keeps
// what it had. An entry is left out when its key could never be written back to mark it done
// (empty, a line break, NUL or a leading ';' or '[', or not well-formed UTF-8): waiting for it
// would cost every later start the whole wait.
std::optional<std::set<std::wstring>> ReadPendingIds(std::string_view fileBytes);

}  // namespace vvr

#endif  // VVR_MAINWND_REG_CLIENT_FILE_H_
