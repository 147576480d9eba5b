/*
 * Produces two machine identifiers and keeps each in the registry under its own key. GetMid
 * returns a stored `mid` whose check half matches, and otherwise hashes the first-generation
 * hardware text. GetMid2 goes through the one COrbMID2 object, which runs Compute under its lock
 * and then serves the cached result. Compute weighs the stored `mid2` against the process's
 * elevation and freshly collected hardware facts before it keeps or replaces it. The store
 * functions write a differing former value under an "_old" name before they overwrite the current
 * one.
 */
#include "mid/machine_id.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "base/hash.h"
#include "base/registry_util.h"
#include "mid/hardware_ids.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

using vvr::platform::Hive;

constexpr wchar_t kMidKey[] = L"Software\\Vantor2\\Hopline";
constexpr wchar_t kMid2Key[] = L"SOFTWARE\\ComVantor";
constexpr size_t kMidLength = 32;
constexpr size_t kMid2Length = 44;
constexpr size_t kHardwareTextBytes = 4096;
constexpr char kNoHardwareText[] = "Mid2Failed";
// This value replaces the hardware mask in the flags, whereas kDigestFlag is added to it.
constexpr uint8_t kGuidFlags = 0x10;
constexpr uint8_t kDigestFlag = 0x20;
constexpr uint32_t kWantedHardware = vvr::kHardwareMac | vvr::kHardwareDisk | vvr::kHardwareCpu;

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return vvr::platform::EqualsIgnoreCase(vvr::platform::Utf8ToWide(a),
                                         vvr::platform::Utf8ToWide(b));
}

bool StartsWithIgnoreCase(const std::string& text, const char* prefix) {
  size_t length = strlen(prefix);
  return text.size() >= length && EqualsIgnoreCase(text.substr(0, length), prefix);
}

// "mid" and "mid_old" are stored as the text's own characters, without a terminating NUL, as
// the narrow registry functions leave them. A read answers with the whole value converted to
// narrow text (a terminator someone else stored included), so the size limit applies to all
// of it; the text is what precedes the first NUL. Nothing when the value is missing, is not a
// text or does not fit in `maxBytes`; an empty text is a text that was read.
std::optional<std::string> ReadNarrowText(const wchar_t* name, size_t maxBytes) {
  vvr::platform::RegValue value;
  if (!ReadRegistryValue(Hive::kLocalMachine, kMidKey, name, &value) ||
      (value.type != vvr::platform::kRegSz && value.type != vvr::platform::kRegExpandSz)) {
    return std::nullopt;
  }
  std::string narrow = vvr::platform::WideToAnsi(vvr::platform::Utf16LeToWide(value.data));
  if (narrow.size() > maxBytes) {
    return std::nullopt;
  }
  // Without a NUL, find gives npos and substr keeps the whole text.
  return narrow.substr(0, narrow.find('\0'));
}

bool WriteNarrowText(const wchar_t* name, const std::string& text) {
  return WriteRegistryValue(Hive::kLocalMachine, kMidKey, name, vvr::platform::kRegSz,
                            vvr::platform::WideToUtf16Le(vvr::platform::AnsiToWide(text)));
}

// A record is the 32-character identifier followed by its own 32-character hash. A record of
// another length, or whose halves do not match, counts as absent, so GetMid computes and stores
// again.
std::string LoadMid() {
  std::string record = ReadNarrowText(L"mid", 1024).value_or(std::string());
  if (record.size() != 2 * kMidLength) {
    return std::string();
  }
  std::string mid = record.substr(0, kMidLength);
  return EqualsIgnoreCase(record.substr(kMidLength), Md5HexTwiceFinal(mid)) ? mid : std::string();
}

std::string ComputeAndStoreMid() {
  std::string text = vvr::FirstGenerationHardwareText();
  bool store = true;
  if (text.empty()) {
    text = kNoHardwareText;
    // The fixed text gives the same identifier wherever no hardware fact is found. Leaving it
    // unstored lets a later call try the hardware again and keeps an existing record in place.
    store = false;
  }
  std::string mid = Md5HexTwiceFinal(text);
  if (store) {
    // Whatever "mid" held that is not exactly the new identifier is kept, even an empty or
    // malformed text: it is the only trace of what this machine was known as before.
    std::optional<std::string> previous = ReadNarrowText(L"mid", 256);
    if (previous && *previous != mid) {
      WriteNarrowText(L"mid_old", *previous);
    }
    // Comes after "mid_old", because this write destroys the value saved there.
    WriteNarrowText(L"mid", mid + Md5HexTwiceFinal(mid));
  }
  return mid;
}

std::string Hex2(uint8_t value) {
  char text[3];
  snprintf(text, sizeof(text), "%02x", value);
  return text;
}

std::string LoadMid2() {
  std::wstring text = ReadRegistryText(Hive::kLocalMachine, kMid2Key, L"m2", 100);
  std::string id = vvr::platform::WideToAnsi(text);
  // A stored text that fails its check counts as absent: Compute makes a new identifier, and the
  // failed text does not reach "m2_old".
  return vvr::IsValidMid2(id) ? id : std::string();
}

void StoreMid2(const std::string& cached, const std::string& id) {
  std::unique_ptr<vvr::platform::RegistryKey> key;
  if (!vvr::platform::RegistryKey::Open(Hive::kLocalMachine, kMid2Key,
                                        vvr::platform::RegistryKey::Access::kCreate, &key)
           .ok()) {
    // The caller is not told: Compute still returns its identifier, which then lives only in this
    // process.
    return;
  }
  // Writing the same identifier again leaves "m2_old" alone, so the earlier one is not lost.
  if (!cached.empty() && !EqualsIgnoreCase(cached, id)) {
    key->SetValue(L"m2_old", vvr::platform::kRegSz,
                  vvr::platform::RegSzBytes(vvr::platform::AnsiToWide(cached)));
  }
  key->SetValue(L"m2", vvr::platform::kRegSz,
                vvr::platform::RegSzBytes(vvr::platform::AnsiToWide(id)));
}

}  // namespace

namespace vvr {

std::string FirstGenerationHardwareText() {
  std::string text;
  std::string part;
  if (GetCpuIdV1(&part)) {
    text += part;
  }
  part.clear();
  if (GetDiskSerialV1(&part)) {
    // For a text of spaces only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole part is erased.
    part.erase(part.find_last_not_of(' ') + 1);
    text += part;
  }
  part.clear();
  // NetBIOS is asked only when the network-cards route fails, so at most one address enters the
  // text.
  if (GetMacFromNetworkCardsV1(&part) || GetMacFromNetbios(&part)) {
    text += part;
  }
  if (text.size() >= kHardwareTextBytes) {
    // The limit leaves room for a terminator: at most 4095 characters are kept.
    text.resize(kHardwareTextBytes - 1);
  }
  return text;
}

uint8_t Crc8(const std::string& bytes) {
  uint8_t crc = 0;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      // The lowest bit goes first. The single byte 0x01 runs through 8C, 46, 23, 9D, C2, 61, BC
      // and ends as 5E.
      crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
    }
  }
  return crc;
}

bool IsValidMid2(const std::string& id) {
  if (id.size() != kMid2Length) {
    return false;
  }
  unsigned check = 0;
  for (size_t i = kMid2Length - 2; i < kMid2Length; ++i) {
    char c = id[i];
    int digit = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
    if (digit < 0) {
      return false;
    }
    // The first digit weighs 16: "5e" gives 5 * 16 + 14 = 94.
    check = check * 16 + static_cast<unsigned>(digit);
  }
  // The check digits may be in either case, but the CRC runs over the other 42 characters as they
  // stand, so changing the case of a letter there makes the identifier invalid.
  return check == Crc8(id.substr(0, kMid2Length - 2));
}

std::string ComputeMid2(const HardwareRecord& record, bool elevated, bool* isDigest) {
  uint8_t flags = static_cast<uint8_t>(record.mask);
  std::string body;
  *isDigest = false;
  // A processor text alone does not lead to a digest; it is mixed in only beside an adapter or
  // disk text.
  if ((record.mask & (kHardwareMac | kHardwareDisk)) == 0) {
    vvr::platform::Guid guid;
    if (vvr::platform::RandomSource().NewGuid(&guid)) {
      // Eight marker characters and 32 GUID digits make 40, the length of a SHA-1 digest in
      // hexadecimal. The GUID is new at each call, so such an identifier stays the same only by
      // being stored.
      body = "ffffffff" + HexLower(guid);
      flags = kGuidFlags;
    }
  } else {
    std::string input;
    if (record.mask & kHardwareMac)
      input += record.mac;
    if (record.mask & kHardwareDisk)
      input += record.disk;
    if (record.mask & kHardwareCpu)
      input += record.cpu;
    Sha1Context context;
    Sha1Init(context);
    Sha1Update(context, input.data(), input.size());
    Sha1Digest digest;
    if (Sha1Final(context, digest)) {
      body = HexLower(digest);
      flags = static_cast<uint8_t>(flags + kDigestFlag);
      *isDigest = true;
    }
  }
  if (body.empty()) {
    // Reached when no GUID could be made or the digest failed. The zeros still get flags and check
    // digits, so the result passes IsValidMid2.
    body.assign(40, '0');
  } else if (!elevated && StartsWithIgnoreCase(body, "ffffffff")) {
    // Compute recognises only "ffffffff" as the GUID form, so an elevated run that finds no
    // adapter or disk does not keep a stored "eeeeeeee" identifier but makes another.
    body.replace(0, 8, "eeeeeeee");
  }
  std::string id = body + Hex2(flags);
  // The check covers body and flags, so it has to be taken after the marker has been settled.
  return id + Hex2(Crc8(id));
}

}  // namespace vvr

int GetMid(wchar_t* out, size_t count) {
  if (out == nullptr || count == 0) {
    return 0;
  }
  std::string mid = LoadMid();
  if (mid.empty()) {
    mid = ComputeAndStoreMid();
  }
  std::wstring wide = vvr::platform::AnsiToWide(mid);
  // One place is kept for the NUL, which wide.copy does not write: a count of 10 yields nine
  // characters.
  size_t length = std::min(wide.size(), count - 1);
  wide.copy(out, length);
  out[length] = L'\0';
  return 1;
}

const InterfaceId IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const InterfaceId IID_INewMID = {
    0x6B1D3A57, 0x2C4E, 0x4F0A, {0x9D, 0x61, 0x3E, 0x52, 0x8A, 0x07, 0xC4, 0x19}};
const InterfaceId IID_IExtend = {
    0xA4F0C2D8, 0x71B3, 0x4E6C, {0x8B, 0x2A, 0x5D, 0x94, 0x1F, 0xE6, 0x30, 0x7C}};

COrbMID2& COrbMID2::Instance() {
  // 0: nobody has started; 1: the first caller is constructing; 2: ready. Late callers wait a
  // millisecond at a time, as construction takes no lock they could wait on. The object is
  // never destroyed: detached report threads may still ask for mid2 while the process exits.
  static std::atomic<int> state{0};
  alignas(COrbMID2) static unsigned char storage[sizeof(COrbMID2)];
  int expected = 0;
  // Exactly one caller can move the state from 0 to 1. The store of 2 has to follow the
  // construction, as it is what lets the waiting threads use the object.
  if (state.compare_exchange_strong(expected, 1)) {
    new (storage) COrbMID2();
    state.store(2);
  } else {
    while (state.load() != 2) {
      vvr::platform::SleepMs(1);
    }
  }
  return *std::launder(reinterpret_cast<COrbMID2*>(storage));
}

HRESULT COrbMID2::QueryInterface(const InterfaceId& iid, void** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  // Both base interfaces derive from IUnknownLike, so a direct cast to it would be ambiguous.
  // Going through INewMID also gives the same pointer for each IID_IUnknown query. No reference is
  // added, as AddRef and Release return constants.
  if (iid == IID_IUnknown || iid == IID_INewMID) {
    *out = static_cast<INewMID*>(this);
  } else if (iid == IID_IExtend) {
    *out = static_cast<IExtend*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  return S_OK;
}

HRESULT COrbMID2::GetMid2(wchar_t* buffer, int length) {
  // The 50-character minimum is the exported entry's rule; asked directly, the object copies
  // what fits. Only a buffer that cannot even hold the terminator is refused.
  if (buffer == nullptr || length < 1) {
    return E_INVALIDARG;
  }
  // Callers after the first success skip the lock. That works because computed_ is set only after
  // the cache is filled, and the cache is not written again.
  if (!computed_.load()) {
    _BaseModule::CAutoLocker guard(&lock_);
    // Another thread may have finished while this one waited for the lock.
    if (!computed_.load()) {
      std::string id = Compute();
      // The strict comparison leaves room for the NUL. An identifier that does not fit leaves
      // computed_ at 0, so the next call computes again.
      if (!id.empty() && id.size() < sizeof(cache_)) {
        memcpy(cache_, id.c_str(), id.size() + 1);
        computed_.store(1);
      }
    }
  }
  if (!computed_.load()) {
    return E_FAIL;
  }
  std::wstring wide = vvr::platform::AnsiToWide(cache_);
  size_t count = std::min(wide.size(), static_cast<size_t>(length) - 1);
  wide.copy(buffer, count);
  buffer[count] = L'\0';
  return S_OK;
}

std::string COrbMID2::Compute() {
  const bool elevated = vvr::platform::SystemInfo().IsElevated();
  const std::string cached = LoadMid2();
  const bool cachedIsGuid = !cached.empty() && StartsWithIgnoreCase(cached, "ffffffff");
  // Without elevation a valid stored identifier is final, and the hardware is not even queried.
  if (!cached.empty() && !elevated) {
    return cached;
  }
  HardwareRecord record;
  CollectHardwareIds(&record, kWantedHardware);
  const uint32_t identifying = vvr::kHardwareMac | vvr::kHardwareDisk;
  bool isDigest = false;
  std::string candidate;  // the identifier computed against the cached one
  if ((record.mask & identifying) == 0) {
    // A new GUID would differ from the stored one, so the stored one stays as long as neither
    // adapter nor disk is found.
    if (cachedIsGuid) {
      return cached;
    }
  } else if (!cached.empty()) {
    candidate = vvr::ComputeMid2(record, elevated, &isDigest);
    // Nothing has changed, so the registry is not written.
    if (EqualsIgnoreCase(candidate, cached)) {
      return candidate;
    }
  }
  const bool bothPresent = (record.mask & identifying) == identifying;
  const uint32_t maskBefore = record.mask;
  // An adapter or disk may be missing only for the moment, so the facts are collected once more
  // after a pause.
  if (!bothPresent) {
    vvr::platform::Clock().Sleep(500);
    CollectHardwareIds(&record, kWantedHardware);
  }
  // Only the masks are compared. If the second pass found the same kinds, the first candidate
  // stands; if a disk has joined an adapter, the identifier is computed from the fuller record
  // below. With nothing stored there is no candidate, so that path is taken too.
  if ((bothPresent || record.mask == maskBefore) && !candidate.empty()) {
    StoreMid2(cached, candidate);
    return candidate;
  }
  std::string id = vvr::ComputeMid2(record, elevated, &isDigest);
  // ComputeMid2 has reset isDigest, so it describes `id` and not the earlier candidate.
  if (!isDigest && cachedIsGuid) {
    return cached;
  }
  StoreMid2(cached, id);
  return id;
}

HRESULT GetMid2(wchar_t* out, int length) {
  // The cache holds at most 49 characters and a NUL, so an identifier is never cut on this route.
  if (out == nullptr || length < 50) {
    return E_INVALIDARG;
  }
  return COrbMID2::Instance().GetMid2(out, length);
}
