// The machine identifier for the library's GetMid2 export. The export has C linkage and the
// name of the identifier's own C++ function, so the two cannot be declared in one translation
// unit: the export calls through this function instead.

#ifndef VVR_ENTRY_MID2_FORWARD_H_
#define VVR_ENTRY_MID2_FORWARD_H_

#include "base/result_types.h"

namespace vvr {

// The answer of the identifier's GetMid2 for the same arguments.
HRESULT ForwardGetMid2(wchar_t* buffer, int length);

}  // namespace vvr

#endif  // VVR_ENTRY_MID2_FORWARD_H_
