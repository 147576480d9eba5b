// The registry store: hierarchical keys holding typed values, in two hives. Key paths and
// value names compare without regard to ASCII case; values keep their type and their raw
// bytes exactly as written (text values as UTF-16LE, with or without a terminator), so that
// readers apply the same validation rules to them as to values of the Windows registry.
// Each hive is one database file; several processes may use it at once, each change is
// atomic, and a handle may be used from several threads.

#ifndef VVR_PLATFORM_REGISTRY_H_
#define VVR_PLATFORM_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace vvr::platform {

enum class Hive {
  kCurrentUser,   // the user's own settings
  kLocalMachine,  // machine-wide; writable only by an elevated process
};

// Value types, numbered as the Windows registry numbers them.
enum RegType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

struct RegValue {
  uint32_t type = kRegNone;
  std::string data;  // raw bytes
};

class RegistryKey {
 public:
  enum class Access {
    kRead,    // the key must exist
    kCreate,  // the key and its missing parents are created; needs write access to the hive
  };

  // Opens `path` ("Software\\Vendor\\Product"; '\\' separates components, leading and
  // trailing separators are ignored; the empty path is the root of the hive). kNotFound when
  // a kRead key is missing, also when the hive has no file yet: reading never creates one.
  // kAccessDenied when kCreate is asked of a hive this process may not write. kInvalidInput
  // for an empty component, a NUL or a component longer than 255 characters, and for a hive
  // file that is not a registry store (kUnsupported: one of a newer version). On failure
  // *out is empty.
  static Status Open(Hive hive, std::wstring_view path, Access access,
                     std::unique_ptr<RegistryKey>* out);

  // Deletes the key with all its subkeys and values. kNotFound when it is missing;
  // kInvalidInput for the root of the hive. Handles still open on a deleted key find nothing
  // and can write nothing.
  static Status Delete(Hive hive, std::wstring_view path);

  virtual ~RegistryKey() = default;

  // kNotFound when the value is missing. The empty name is the key's default value.
  virtual Status QueryValue(std::wstring_view name, RegValue* out) = 0;
  // Creates or replaces the value. A replaced value keeps its place in the enumeration and
  // the spelling of its name, as in the Windows registry. kAccessDenied when the key was
  // opened with kRead; kNotFound when it has been deleted since; kInvalidInput for a name
  // with a NUL or longer than 16383 characters.
  virtual Status SetValue(std::wstring_view name, uint32_t type, std::string_view data) = 0;
  // kNotFound when the value is missing; kAccessDenied as for SetValue.
  virtual Status DeleteValue(std::wstring_view name) = 0;
  // The value at `index` in the order the values were first created, with its name as first
  // written; kNotFound past the end.
  virtual Status EnumValue(uint32_t index, std::wstring* name, RegValue* out) = 0;
  // The name of the direct subkey at `index`, as first written, in creation order (the
  // Windows registry lists subkeys sorted by name); kNotFound past the end.
  virtual Status EnumSubKey(uint32_t index, std::wstring* name) = 0;
};

// Text values as the Windows registry holds them: UTF-16LE, with one terminating NUL.
std::string RegSzBytes(std::wstring_view text);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_REGISTRY_H_
