// No message filter here: the published windows accept connections of this user only (their
// folder is 0700 and each peer's uid is checked), so there is nothing to admit.

#include "platform/ui.h"

namespace vvr::platform {

bool AdmitWindowMessage(uint32_t) {
  return true;
}

}  // namespace vvr::platform
