/*
 * Passes a mid2 request on to the identifier code, with arguments and result unchanged.
 */
#include "entry/mid2_forward.h"

#include "mid/machine_id.h"

namespace vvr {

HRESULT ForwardGetMid2(wchar_t* buffer, int length) {
  return ::GetMid2(buffer, length);
}

}  // namespace vvr
