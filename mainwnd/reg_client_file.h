// The registration file's reading as a pure function over its bytes: which ids strings the
// last run left waiting to register again. CMainWnd::LoadRegClients puts the file around it,
// and a fuzzer drives it directly.

#ifndef VVR_MAINWND_REG_CLIENT_FILE_H_
#define VVR_MAINWND_REG_CLIENT_FILE_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "edition/service_names.h"

namespace vvr {

// The file's one section (kRegistrationSection) holds one key per ids string that ever
// registered, "1" while it is expected at the next start, "0" once it was given up on.

// The ids strings of the section whose value is "1" (blanks around it ignored), read as the
// profile functions read a section. Of keys that differ only in ASCII case, each spelling is
// an ids string of its own, but all go by the value of the first of them: the one a write to
// any of them changes. Nothing when the section is missing or empty, or when it
// does not fit the section buffer (1024 characters doubled up to 32768): the caller then keeps
// what it had. An entry is left out when its key could never be written back to mark it done
// (empty, a line break, NUL or a leading ';' or '[', or not well-formed UTF-8): waiting for it
// would cost every later start the whole wait.
std::optional<std::set<std::wstring>> ReadPendingIds(std::string_view fileBytes);

// What AddRegistration did with the new key.
enum class RegistrationWrite {
  kWritten,      // the key reads "1"
  kFull,         // the key would not fit the section even with every removable key gone
  kNotStorable,  // the key cannot be an INI key ('=', a leading '[' or ';', a line break, ...)
};

// The file's text with `ids` written "1", as a new client's registration writes it, keeping
// the section within what ReadPendingIds reads. When the key would not fit, keys no
// registration could have written (longer than the ids limit, or not well-formed UTF-8) and
// then keys marked "0" (not expected at the next start) are removed, each oldest (first in the
// file) first, until it fits; their keys, as the file spells them, go to *removed. When none
// is left the key is not written (kFull), and the keys removed stay removed. kNotStorable
// leaves the text as it is.
std::string AddRegistration(std::string_view text, const std::wstring& ids,
                            std::vector<std::string>* removed, RegistrationWrite* outcome);

}  // namespace vvr

#endif  // VVR_MAINWND_REG_CLIENT_FILE_H_
