/*
 * Turns window names into file stems and messages into bytes, and reads frames back from bytes.
 * The encoders build each frame on Header and the Put helpers, and the decoders read it with the
 * matching Get helpers. DecodeFrame runs DecodeFrameHeader first, so a body's length is known to
 * suit its type before any field in it is read. Names go through escaping, with a digest computed
 * here as the fallback for long paths. Nothing is kept between calls: a caller told kNeedMore
 * passes the same bytes again with more after them.
 */
#include "platform/window_protocol.h"

#include <array>

#include "platform/text.h"

namespace vvr::platform {

namespace {

constexpr std::array<uint8_t, 4> kMagic = {'V', 'V', 'W', '1'};
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
// Counted in hex digits, two for each digest byte, so it must stay even and no more than 64, the
// length of a whole digest in hex.
constexpr size_t kDigestStemLength = 32;

// Explicit ASCII ranges keep the answer independent of the locale. '.' must stay out because it
// separates class from title, and '%' because it opens an escape: class "a.b" with title "c" gives
// "a%2Eb.c", while "a" with "b.c" gives "a.b%2Ec".
bool KeptInName(uint8_t byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '_' || byte == '-';
}

// The Put helpers shift instead of copying memory, so the bytes come out low first on any host:
// 0x0102 is written as 02 01.
void PutU16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value & 0xff));
  out->push_back(static_cast<char>(value >> 8));
}

void PutU32(std::string* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

void PutU64(std::string* out, uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// Callers have checked that `bytes` holds the value.
uint16_t GetU16(std::span<const uint8_t> bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Starts at the highest byte and shifts it up, which undoes PutU32: 0C 00 00 00 reads as 12.
uint32_t GetU32(std::span<const uint8_t> bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | bytes[static_cast<size_t>(i)];
  }
  return value;
}

uint64_t GetU64(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | bytes[static_cast<size_t>(i)];
  }
  return value;
}

// Writes 4 + 2 + 2 + 4 bytes, which must add up to kFrameHeaderSize. The caller must see that
// exactly bodySize bytes follow, or the receiver looks for the next frame in the wrong place.
std::string Header(FrameType type, uint32_t bodySize) {
  std::string out(kMagic.begin(), kMagic.end());
  PutU16(&out, static_cast<uint16_t>(type));
  PutU16(&out, 0);
  PutU32(&out, bodySize);
  return out;
}

// ---- SHA-256 (FIPS 180-4) ----

constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `count` must lie in 1..31, since 0 would shift a 32-bit value by 32, which is undefined. The
// calls below use 2 to 25.
uint32_t RotateRight(uint32_t value, int count) {
  return (value >> count) | (value << (32 - count));
}

// Mixes one block into the state; `block` must have 64 readable bytes. The sums rely on unsigned
// arithmetic wrapping modulo 2^32.
void Sha256Block(std::array<uint32_t, 8>* state, const uint8_t* block) {
  std::array<uint32_t, 64> w;
  for (size_t i = 0; i < 16; ++i) {
    // SHA-256 reads its words high byte first, the reverse of the frame integers, so GetU32 cannot
    // be used here.
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  for (size_t i = 16; i < 64; ++i) {
    uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::array<uint32_t, 8> v = *state;
  for (size_t i = 0; i < 64; ++i) {
    uint32_t s1 = RotateRight(v[4], 6) ^ RotateRight(v[4], 11) ^ RotateRight(v[4], 25);
    uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    uint32_t t1 = v[7] + s1 + choice + kRoundConstants[i] + w[i];
    uint32_t s0 = RotateRight(v[0], 2) ^ RotateRight(v[0], 13) ^ RotateRight(v[0], 22);
    uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    uint32_t t2 = s0 + majority;
    // The right side is evaluated in full from the old values before the assignment, so the eight
    // words move down one place without a temporary.
    v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
  }
  // Adding to the incoming state, not replacing it, chains this block to those before it.
  for (size_t i = 0; i < 8; ++i) {
    (*state)[i] += v[i];
  }
}

}  // namespace

std::string Sha256ForWindowName(std::string_view data) {
  std::array<uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string padded(data);
  padded.push_back(static_cast<char>(0x80));
  // Leaves exactly 8 bytes of the last block for the length. 55 bytes of data need no zeros and
  // fill one block; 56 bytes become 57 with the marker, are padded to 120 and take two blocks.
  while (padded.size() % 64 != 56) {
    padded.push_back('\0');
  }
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int shift = 56; shift >= 0; shift -= 8) {
    padded.push_back(static_cast<char>((bits >> shift) & 0xff));
  }
  for (size_t offset = 0; offset < padded.size(); offset += 64) {
    Sha256Block(&state, reinterpret_cast<const uint8_t*>(padded.data() + offset));
  }
  std::string digest;
  for (uint32_t word : state) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      digest.push_back(static_cast<char>((word >> shift) & 0xff));
    }
  }
  return digest;
}

std::string EscapeWindowNamePart(std::wstring_view part) {
  std::string escaped;
  // Works on UTF-8 bytes, not characters, so U+00E9 becomes "%C3%A9".
  for (char c : WideToUtf8(part)) {
    // A plain char may be signed, and a negative value would index outside kHexUpper.
    uint8_t byte = static_cast<uint8_t>(c);
    if (KeptInName(byte)) {
      escaped.push_back(c);
    } else {
      escaped.push_back('%');
      escaped.push_back(kHexUpper[byte >> 4]);
      escaped.push_back(kHexUpper[byte & 0xf]);
    }
  }
  return escaped;
}

std::string PublishedWindowStem(std::wstring_view className, std::wstring_view title,
                                size_t folderLength) {
  // The 1 is the slash after the folder. A folder of 20 bytes leaves 107 - 20 - 1 - 5 = 81 for the
  // stem. The lock file fits whenever the socket does, as both suffixes have the same length.
  const auto fits = [folderLength](size_t stemLength) {
    return folderLength + 1 + stemLength + kSocketSuffix.size() <= kMaxSocketPathLength;
  };
  std::string stem = EscapeWindowNamePart(className) + "." + EscapeWindowNamePart(title);
  if (fits(stem.size())) {
    return stem;
  }
  // The digest form fits folders of up to 107 - 32 - 1 - 5 = 69 bytes.
  if (!fits(kDigestStemLength)) {
    return std::string();
  }
  // The zero byte keeps "ab" + "c" apart from "a" + "bc". A digest stem has no '.', and an escaped
  // stem has one, so the two forms cannot collide.
  std::string digest =
      Sha256ForWindowName(WideToUtf8(className) + std::string(1, '\0') + WideToUtf8(title));
  stem.clear();
  for (size_t i = 0; i < kDigestStemLength / 2; ++i) {
    uint8_t byte = static_cast<uint8_t>(digest[i]);
    stem.push_back(kHexLower[byte >> 4]);
    stem.push_back(kHexLower[byte & 0xf]);
  }
  return stem;
}

DecodeResult DecodeFrameHeader(std::span<const uint8_t> bytes, FrameHeader* out) {
  // Judge the magic on what has arrived so far, so that a stranger is turned away at once.
  for (size_t i = 0; i < kMagic.size() && i < bytes.size(); ++i) {
    if (bytes[i] != kMagic[i]) {
      return DecodeResult::kMalformed;
    }
  }
  if (bytes.size() < kFrameHeaderSize) {
    return DecodeResult::kNeedMore;
  }
  uint16_t type = GetU16(bytes.subspan(4));
  uint16_t flags = GetU16(bytes.subspan(6));
  uint32_t bodySize = GetU32(bytes.subspan(8));
  if (flags != 0) {
    return DecodeResult::kMalformed;
  }
  // Tested before the type, so an oversized body gives kTooLarge even when the type is unknown.
  if (bodySize > kMaxFrameBodySize) {
    return DecodeResult::kTooLarge;
  }
  switch (static_cast<FrameType>(type)) {
    case FrameType::kCopyData:
      if (bodySize < kCopyDataPrefixSize) {
        return DecodeResult::kMalformed;
      }
      break;
    case FrameType::kReply:
      if (bodySize != kReplyBodySize) {
        return DecodeResult::kMalformed;
      }
      break;
    case FrameType::kBroadcast:
      // The first test also guards the subtraction in the second from wrapping below zero.
      // Together they accept bodies of 17 to 1040 bytes.
      if (bodySize <= kBroadcastPrefixSize ||
          bodySize - kBroadcastPrefixSize > kMaxBroadcastNameSize) {
        return DecodeResult::kMalformed;
      }
      break;
    default:
      return DecodeResult::kMalformed;
  }
  out->type = static_cast<FrameType>(type);
  out->bodySize = bodySize;
  return DecodeResult::kComplete;
}

DecodeResult DecodeFrame(std::span<const uint8_t> bytes, Frame* out, size_t* consumed) {
  FrameHeader header;
  DecodeResult result = DecodeFrameHeader(bytes, &header);
  if (result != DecodeResult::kComplete) {
    return result;
  }
  // The subtraction cannot wrap, because a complete header means at least kFrameHeaderSize bytes
  // are there.
  if (bytes.size() - kFrameHeaderSize < header.bodySize) {
    return DecodeResult::kNeedMore;
  }
  std::span<const uint8_t> body = bytes.subspan(kFrameHeaderSize, header.bodySize);
  // Filled locally, because a broadcast name can still prove malformed below and *out must then
  // stay as it was.
  Frame frame;
  frame.type = header.type;
  switch (header.type) {
    case FrameType::kCopyData:
      frame.dwData = GetU64(body);
      // Empty when the body holds only the prefix, which is a valid frame.
      frame.payload = body.subspan(kCopyDataPrefixSize);
      break;
    case FrameType::kReply:
      frame.result = static_cast<int64_t>(GetU64(body));
      break;
    case FrameType::kBroadcast: {
      frame.wParam = GetU64(body);
      frame.lParam = static_cast<int64_t>(GetU64(body.subspan(8)));
      std::span<const uint8_t> name = body.subspan(kBroadcastPrefixSize);
      for (uint8_t byte : name) {
        if (byte == 0) {
          return DecodeResult::kMalformed;
        }
      }
      frame.name = std::string_view(reinterpret_cast<const char*>(name.data()), name.size());
      break;
    }
  }
  *out = frame;
  *consumed = header.FrameSize();
  return DecodeResult::kComplete;
}

// The length in the header counts the payload, though the returned string does not hold it: 5
// payload bytes give a body length of 13 and a 20-byte string. The cast to 32 bits depends on the
// limit on payloadSize.
std::string EncodeCopyDataPrefix(uint64_t dwData, size_t payloadSize) {
  std::string out =
      Header(FrameType::kCopyData, static_cast<uint32_t>(kCopyDataPrefixSize + payloadSize));
  PutU64(&out, dwData);
  return out;
}

// The sign survives the trip as two's complement: -1 travels as eight FF bytes, and DecodeFrame
// casts it back.
std::string EncodeReply(int64_t result) {
  std::string out = Header(FrameType::kReply, kReplyBodySize);
  PutU64(&out, static_cast<uint64_t>(result));
  return out;
}

// The fields must keep this order, since DecodeFrame reads them at body offsets 0, 8 and 16.
std::string EncodeBroadcast(std::string_view name, uint64_t wParam, int64_t lParam) {
  std::string out =
      Header(FrameType::kBroadcast, static_cast<uint32_t>(kBroadcastPrefixSize + name.size()));
  PutU64(&out, wParam);
  PutU64(&out, static_cast<uint64_t>(lParam));
  out.append(name);
  return out;
}

}  // namespace vvr::platform
