#include "platform/win32/windows_headers.h"

#include <malloc.h>

#include "platform/memory.h"

namespace vvr::platform {

void ReleaseFreeMemory() {
  // The C runtime's heap first, then the process heap it draws from: each keeps freed blocks
  // for later allocations unless asked to return whole free pages.
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace vvr::platform
