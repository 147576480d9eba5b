// What a client may send the service: the limits on the texts of its messages and on what one
// client may make the service hold. The service drops what goes past them (with its drop
// line); the client library refuses it before sending. Lengths are UTF-16 code units, as the
// texts travel.

#ifndef VVR_IPC_CLIENT_LIMITS_H_
#define VVR_IPC_CLIENT_LIMITS_H_

#include <cstddef>

namespace vvr::ipc {

// An ids string goes into every request body and is a key of the registration file, whose
// section the next start reads only up to 32768 characters: far below that.
inline constexpr size_t kMaxIdsUnits = 1024;
// A stub id names the client's window.
inline constexpr size_t kMaxStubIdUnits = 256;
// Records the service holds at once (one per ids string).
inline constexpr size_t kMaxRecords = 1024;
// Parameters of one record: each goes into every request body for it.
inline constexpr size_t kMaxParams = 32;
inline constexpr size_t kMaxParamKeyUnits = 128;
inline constexpr size_t kMaxParamValueUnits = 1024;
// Keys and values of one record's parameters together.
inline constexpr size_t kMaxParamTotalUnits = 4096;

}  // namespace vvr::ipc

#endif  // VVR_IPC_CLIENT_LIMITS_H_
