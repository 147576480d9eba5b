// The library's exports. Only these three symbols leave VevovuRerera.so (exports.map hides
// everything else), and no C++ exception leaves them: running out of memory while creating a
// tray client gives null.

#include <memory>
#include <new>

#include "base/log.h"
#include "entry/mid2_forward.h"
#include "entry/tray_client.h"
#include "entry/vevovu_rerera_tray_client.h"
#include "platform/sync.h"

#define VVR_EXPORT __attribute__((visibility("default")))

extern "C" {

VVR_EXPORT ITrayClient* CreateTrayClient(intptr_t, intptr_t) {
  try {
    // The host owns the object from here on and frees it with Release.
    return std::make_unique<CVevovuRereraTrayClient>().release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VVR_EXPORT void RunVevovuRerera(intptr_t) {
  CVevovuRereraTrayClient client;
  ITrayClient& tray = client;
  tray.Init(0);
  if (tray.Start() == 0) {
    return;
  }
  client.Wait(vvr::platform::kInfinite);
  SmartLogW(L"Run Ridevo Vezir quit.");
}

VVR_EXPORT int32_t GetMid2(wchar_t* buffer, int length) {
  return vvr::ForwardGetMid2(buffer, length);
}

}  // extern "C"
