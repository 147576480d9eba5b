// The wire format between processes that exchange window messages: the file names under which a
// named window is published, and the frames sent over its socket. Pure functions over bytes and
// strings, with no system calls, so that the decoder can be fuzzed and a client written in any
// language from docs/protocol.md alone.

#ifndef VVR_PLATFORM_WINDOW_PROTOCOL_H_
#define VVR_PLATFORM_WINDOW_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vvr::platform {

// ---- File names ----

// The longest path a Unix socket address can hold, without its terminator.
inline constexpr size_t kMaxSocketPathLength = 107;
inline constexpr std::string_view kSocketSuffix = ".sock";
inline constexpr std::string_view kLockSuffix = ".lock";

// One part of a window name, escaped for a file name: the UTF-8 bytes of `part`, each byte
// outside [A-Za-z0-9_-] written as '%' and two upper-case hex digits. Never contains '.'.
std::string EscapeWindowNamePart(std::wstring_view part);

// The file stem shared by the socket and the lock file of the window (`className`, `title`)
// published in a folder whose path is `folderLength` bytes long: the escaped class name, '.',
// the escaped title, when "<folder>/<stem>.sock" fits in a socket address; otherwise 32
// lower-case hex digits, the first 16 bytes of the SHA-256 of the UTF-8 class name, one zero
// byte and the UTF-8 title. Empty when even that does not fit.
std::string PublishedWindowStem(std::wstring_view className, std::wstring_view title,
                                size_t folderLength);

// SHA-256 of `data` (32 bytes). Here for the digest names; not a general hashing service.
std::string Sha256ForWindowName(std::string_view data);

// ---- Frames ----

// Every frame is a 12-byte header and a body of the length it names, all integers
// little-endian: bytes "VVW1", the type (u16), flags (u16, always 0), the body length (u32).
inline constexpr size_t kFrameHeaderSize = 12;
// A frame whose body is longer than this is refused before any of the body is read.
inline constexpr uint32_t kMaxFrameBodySize = 64u << 20;
// The longest registered-message name a broadcast may carry, in UTF-8 bytes.
inline constexpr size_t kMaxBroadcastNameSize = 1024;

enum class FrameType : uint16_t {
  kCopyData = 1,   // body: dwData (u64), then the payload bytes
  kReply = 2,      // body: the receiving handler's result (i64)
  kBroadcast = 3,  // body: wParam (u64), lParam (i64), then the message name in UTF-8
};

inline constexpr size_t kCopyDataPrefixSize = 8;
inline constexpr size_t kReplyBodySize = 8;
inline constexpr size_t kBroadcastPrefixSize = 16;
// The largest copy-data payload a frame can carry.
inline constexpr size_t kMaxCopyDataSize = kMaxFrameBodySize - kCopyDataPrefixSize;

enum class DecodeResult {
  kNeedMore,   // the bytes are a correct beginning; read more
  kComplete,   // one whole, valid frame
  kMalformed,  // not a frame of this protocol: close the connection
  kTooLarge,   // the header names a body above kMaxFrameBodySize: close the connection
};

struct FrameHeader {
  FrameType type = FrameType::kCopyData;
  uint32_t bodySize = 0;
  size_t FrameSize() const { return kFrameHeaderSize + bodySize; }
};

// A decoded frame. The spans and the name view point into the decoded bytes.
struct Frame {
  FrameType type = FrameType::kCopyData;
  uint64_t dwData = 0;               // kCopyData
  std::span<const uint8_t> payload;  // kCopyData
  int64_t result = 0;                // kReply
  uint64_t wParam = 0;               // kBroadcast
  int64_t lParam = 0;                // kBroadcast
  std::string_view name;             // kBroadcast: 1..kMaxBroadcastNameSize bytes, no zero
};

// Checks the header at the start of `bytes`. kNeedMore while fewer than kFrameHeaderSize bytes
// are there; kMalformed or kTooLarge as soon as the header shows it.
DecodeResult DecodeFrameHeader(std::span<const uint8_t> bytes, FrameHeader* out);

// Decodes the frame at the start of `bytes`: header and body, every length checked before it is
// read. On kComplete fills *out and stores the frame's size in *consumed; on any other result
// leaves both alone. Bytes after the frame are not looked at.
DecodeResult DecodeFrame(std::span<const uint8_t> bytes, Frame* out, size_t* consumed);

// The header and dwData of a copy-data frame; the payload of `payloadSize` bytes follows it on
// the wire. `payloadSize` must not exceed kMaxCopyDataSize.
std::string EncodeCopyDataPrefix(uint64_t dwData, size_t payloadSize);
std::string EncodeReply(int64_t result);
// `name` must hold 1..kMaxBroadcastNameSize bytes and no zero byte.
std::string EncodeBroadcast(std::string_view name, uint64_t wParam, int64_t lParam);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_WINDOW_PROTOCOL_H_
