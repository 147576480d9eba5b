// The texts of a client's message as they travelled, for the checks the service makes before
// it keeps any of them: the usual reading turns a lone surrogate into U+FFFD, which would hide
// an ids string that can never be written back to the registration file as it came.

#ifndef VVR_MAINWND_CLIENT_TEXT_H_
#define VVR_MAINWND_CLIENT_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/ipc_message.h"

namespace vvr {

// The first `count` wide-string items of the message's payload, surrogate pairs combined and
// lone surrogates kept as their own values. Fewer when the message ends early or an item is
// not there in full: the missing ones count as empty, as the handlers read them.
std::vector<std::wstring> ReadClientTexts(const IPC::Message& message, size_t count);

// The text's length as it travels: UTF-16 code units.
size_t Utf16Units(std::wstring_view text);

// Whether the service may keep `text`: well-formed (no lone surrogate), without NUL, and at
// most `maxUnits` UTF-16 code units. Empty texts pass; the handlers refuse those themselves.
bool IsKeepableClientText(std::wstring_view text, size_t maxUnits);

}  // namespace vvr

#endif  // VVR_MAINWND_CLIENT_TEXT_H_
