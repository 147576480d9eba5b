#include "platform/memory.h"

#include <malloc.h>

namespace vvr::platform {

void ReleaseFreeMemory() {
  // Every arena, not only the main heap's top: the network library's threads allocate in
  // arenas of their own, whose free pages only a trim hands back.
  malloc_trim(0);
}

}  // namespace vvr::platform
