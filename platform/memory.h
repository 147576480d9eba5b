// What the service asks of the process's memory allocator.

#ifndef VVR_PLATFORM_MEMORY_H_
#define VVR_PLATFORM_MEMORY_H_

namespace vvr::platform {

// Asks the allocator to give the memory it holds unused back to the system. An answer of many
// megabytes is read in blocks that, once freed, the allocator would otherwise keep for the
// process; a host then stays that much larger for the rest of its run. Safe from any thread;
// it costs time in proportion to the free memory, so it is called once per answer, not per
// allocation. Nothing to do where the allocator gives memory back by itself.
void ReleaseFreeMemory();

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_MEMORY_H_
