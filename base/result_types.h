// The result types of the service's interfaces: BOOL for plain operations, HRESULT for the
// component-style ones (the tray client, the machine identifier object), numbered as Windows
// numbers them, so hosts comparing against those values keep working on either target.

#ifndef VVR_BASE_RESULT_TYPES_H_
#define VVR_BASE_RESULT_TYPES_H_

#include <cstdint>

using BOOL = int;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

inline constexpr bool SUCCEEDED(HRESULT result) {
  return result >= 0;
}
inline constexpr bool FAILED(HRESULT result) {
  return result < 0;
}

#endif  // VVR_BASE_RESULT_TYPES_H_
