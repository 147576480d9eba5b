// Which window names a client of the service uses: those its caller gives, those of the
// edition its caller names by product code, or those of the edition the process belongs to.

#ifndef VVR_CLIENT_WINDOW_NAMES_H_
#define VVR_CLIENT_WINDOW_NAMES_H_

#include <string>

#include "edition/deployment.h"
#include "ipc/channel.h"

namespace vvr::client {

enum class NamesResult {
  kOk,
  kIncomplete,  // one of the two names given without the other
  kNoEdition,   // no such product code, no edition detected, or its row lacks a name
};

// The row whose host executable (or second host executable) lies in `folder`; the lowest id
// wins, as in the service's own detection. Null when there is none.
const EditionRow* EditionRowInFolder(const std::wstring& folder);

// Both names given: those. Otherwise, with a product code: that edition's row. Otherwise the
// edition found as the service finds it (the host executable one folder above this code's own
// file), else the one whose host executable lies beside the process's executable. A row
// without a main-window class or a stub prefix serves no client.
NamesResult ResolveWindowNames(const std::wstring& mainWndClass, const std::wstring& stubWndPrefix,
                               const std::wstring& productCode, ipc::ChannelNames* out);

}  // namespace vvr::client

#endif  // VVR_CLIENT_WINDOW_NAMES_H_
