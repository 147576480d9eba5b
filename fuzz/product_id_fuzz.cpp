// Feeds arbitrary raw "PID" values, as an installer, a user or another program may have left
// them, to the product-id validation of both hives, and checks what an accepted value promises:
// a text without NUL that fits the hive's reader, and for the machine hive only a text value.
//
// Input: byte 0 chooses the value's type (its low 4 bits: 0..15 covers the text types and the
// others); the rest is the value's bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "edition/identity.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// UTF-16 units the text takes, as the hive's reader counts them.
size_t Units(const std::wstring& text) {
  return vvr::platform::WideToUtf16Le(text).size() / 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  vvr::platform::RegValue value;
  value.type = data[0] & 0x0F;
  value.data.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  std::wstring user = ProductIdFromValue(value, vvr::PidHive::kCurrentUser);
  Check(user.find(L'\0') == std::wstring::npos);
  Check(Units(user) <= 129);
  if (!user.empty()) {
    Check(value.data.size() <= 260);
  }

  std::wstring machine = ProductIdFromValue(value, vvr::PidHive::kLocalMachine);
  Check(machine.find(L'\0') == std::wstring::npos);
  if (!machine.empty()) {
    Check(value.type == vvr::platform::kRegSz || value.type == vvr::platform::kRegExpandSz);
    Check(value.data.size() <= 520 && value.data.size() % 2 == 0);
    Check(value.data.compare(value.data.size() - 2, 2, std::string(2, '\0')) == 0);
    // A machine text is the same text up to its first NUL, so it reads the same either way
    // whenever it also fits the user hive's smaller buffer.
    if (value.data.size() <= 260) {
      Check(user == machine);
    }
  }
  return 0;
}
