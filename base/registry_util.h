// Reading text values from the registry store the way the service's readers have always
// accepted them, so that a value written by hand or by an older installer is judged alike.

#ifndef VVR_BASE_REGISTRY_UTIL_H_
#define VVR_BASE_REGISTRY_UTIL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

// A text value: a plain or expandable string of at most `maxBytes` bytes that is empty or is
// whole UTF-16 units ending in a NUL; the text up to its first NUL. Anything else: nullopt.
std::optional<std::wstring> RegistryText(const vvr::platform::RegValue& value, size_t maxBytes);

// A value read by a reader that does not check its type: at most `maxBytes` bytes of any type,
// taken as UTF-16 text up to its first NUL (a trailing odd byte is no unit and is dropped). The
// reader ends its buffer with a NUL of its own, so the text must leave room for one: at most
// maxBytes / 2 - 1 UTF-16 units. Anything else: nullopt.
std::optional<std::wstring> UntypedRegistryText(const vvr::platform::RegValue& value,
                                                size_t maxBytes);

// The value `name` of `key`, accepted as RegistryText does; empty on any failure.
std::wstring ReadRegistryText(vvr::platform::Hive hive, std::wstring_view key,
                              std::wstring_view name, size_t maxBytes);

// The raw value, or false when the key or value is missing.
bool ReadRegistryValue(vvr::platform::Hive hive, std::wstring_view key, std::wstring_view name,
                       vvr::platform::RegValue* value);

// Creates the key when needed and sets the value. False when the hive cannot be written.
bool WriteRegistryValue(vvr::platform::Hive hive, std::wstring_view key, std::wstring_view name,
                        uint32_t type, std::string_view data);

#endif  // VVR_BASE_REGISTRY_UTIL_H_
