// The machine identifiers. `mid` (first generation) is 32 lower-case hexadecimal digits, the
// twice-finalised MD5 of processor, disk and adapter texts. `mid2` (current generation) is a
// 40-character body (a SHA-1 digest of the current hardware texts, or a GUID form when there
// are none), two digits of flags and two check digits. Both are kept in the machine hive so
// that they survive restarts and small hardware changes.

#ifndef VVR_MID_MACHINE_ID_H_
#define VVR_MID_MACHINE_ID_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/locks.h"
#include "base/result_types.h"

struct HardwareRecord;

// Loads or computes `mid` and writes it, at most count - 1 characters and a NUL, into `out`.
// Returns 0 when `out` is null or count is 0, else 1. Safe from any thread; concurrent calls
// may both compute and store the same value.
int GetMid(wchar_t* out, size_t count);

// The library's entry to `mid2`: E_INVALIDARG when `out` is null or length is below 50, else
// the single COrbMID2's answer.
HRESULT GetMid2(wchar_t* out, int length);

// The identifiers of the two interfaces, for QueryInterface.
struct InterfaceId {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
  bool operator==(const InterfaceId&) const = default;
};
extern const InterfaceId IID_IUnknown;
extern const InterfaceId IID_INewMID;
extern const InterfaceId IID_IExtend;

class IUnknownLike {
 public:
  virtual HRESULT QueryInterface(const InterfaceId& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknownLike() = default;
};

// An extension point of the component framework that this object does not use: every
// operation but the last forwarding one answers E_NOTIMPL.
class IExtend : public IUnknownLike {
 public:
  virtual HRESULT Extend1(intptr_t a) = 0;
  virtual HRESULT Extend2(intptr_t a) = 0;
  virtual HRESULT Extend3(intptr_t a, intptr_t b) = 0;
  virtual HRESULT Extend4(intptr_t a, intptr_t b) = 0;
  virtual HRESULT Extend5(intptr_t a, intptr_t b) = 0;
  virtual HRESULT Extend6(intptr_t a, intptr_t b) = 0;
  // Calls Extend8 with a zero in second place.
  virtual HRESULT Extend7(intptr_t a, intptr_t b) = 0;
  virtual HRESULT Extend8(intptr_t a, intptr_t zero, intptr_t b) = 0;

 protected:
  ~IExtend() = default;
};

class INewMID : public IUnknownLike {
 public:
  // S_OK with `mid2` copied into the buffer, cut to `length` - 1 characters and a NUL when the
  // buffer is shorter than the identifier; E_FAIL, computing again at the next call, when no
  // identifier could be made; E_INVALIDARG when `buffer` is null or `length` below 1. Computes
  // the identifier at the first successful call only; any thread.
  virtual HRESULT GetMid2(wchar_t* buffer, int length) = 0;

 protected:
  ~INewMID() = default;
};

class CEmptyExtendImpl : public IExtend {
 public:
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT Extend1(intptr_t) override { return E_NOTIMPL; }
  HRESULT Extend2(intptr_t) override { return E_NOTIMPL; }
  HRESULT Extend3(intptr_t, intptr_t) override { return E_NOTIMPL; }
  HRESULT Extend4(intptr_t, intptr_t) override { return E_NOTIMPL; }
  HRESULT Extend5(intptr_t, intptr_t) override { return E_NOTIMPL; }
  HRESULT Extend6(intptr_t, intptr_t) override { return E_NOTIMPL; }
  HRESULT Extend7(intptr_t a, intptr_t b) override { return Extend8(a, 0, b); }
  HRESULT Extend8(intptr_t, intptr_t, intptr_t) override { return E_NOTIMPL; }
  virtual ~CEmptyExtendImpl() = default;
};

// Serves `mid2`: computes it once per process, under its lock, and keeps it.
class COrbMID2 : public CEmptyExtendImpl, public INewMID {
 public:
  COrbMID2() = default;
  COrbMID2(const COrbMID2&) = delete;
  COrbMID2& operator=(const COrbMID2&) = delete;

  // The process's one instance, created on first use by any thread.
  static COrbMID2& Instance();

  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT GetMid2(wchar_t* buffer, int length) override;

 private:
  std::string Compute();

  std::atomic<int> computed_{0};  // set once the cache holds an identifier
  char cache_[50] = {};
  _BaseModule::CCriticalSection lock_;
};

namespace vvr {

// The pieces of the identifiers, for tools and tests.

// The first-generation hardware text: processor, disk serial, adapter address, joined.
std::string FirstGenerationHardwareText();
// CRC-8 with the reflected polynomial 0x8C, initial 0, no final XOR.
uint8_t Crc8(const std::string& bytes);
// A mid2 identifier from a hardware record; *isDigest tells whether the body is a digest.
std::string ComputeMid2(const HardwareRecord& record, bool elevated, bool* isDigest);
// True when `id` is 44 characters whose last two, as hexadecimal, are the check of the rest.
bool IsValidMid2(const std::string& id);

}  // namespace vvr

#endif  // VVR_MID_MACHINE_ID_H_
