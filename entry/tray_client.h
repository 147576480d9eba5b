// The interface a host program drives the VevovuRerera service through, and the library's
// exports. This header stands alone (it includes only the standard library), so that a host
// can be built against it without the rest of the service's sources.
//
// A host loads the library, calls CreateTrayClient and then, on one thread of its own:
// Init, Start, ... Stop (or Shutdown), Release. Or it calls RunVevovuRerera, which does all of
// that itself and returns when the service has ended.

#ifndef VEVOVURERERA_TRAY_CLIENT_H_
#define VEVOVURERERA_TRAY_CLIENT_H_

#include <cstdint>

// The eleven operations, in the order of their virtual slots; the layout is part of the
// library's binary interface, so the order never changes. Results are 1 for success and 0
// for failure unless said otherwise. The object is freed only by Release: deleting it through
// this interface is not possible (the destructor is protected and not virtual, so that it
// takes no slot).
class ITrayClient {
 public:
  // Copies "VevovuRereraTrayClient" with its terminator into `buffer` when it is non-null and
  // `capacity` (in characters) is at least 260; otherwise returns 0 and writes nothing.
  virtual int GetName(wchar_t* buffer, int capacity) = 0;
  // Stores 0 through `out` when it is non-null; returns 0.
  virtual int HostCall1(int value, int* out) = 0;
  // Stops the service if it still runs, waits for its thread to end, and frees the object.
  virtual void Release() = 0;
  // Keeps `value` (not otherwise used), switches the log on when its marker file exists and
  // prepares the statistics reports. Returns 1.
  virtual int Init(int value) = 0;
  // Returns 1.
  virtual int HostCall4() = 0;
  // Takes the edition's single-instance guard and starts the service's thread. Returns 1 when
  // started, 0 when another instance (in this process or another) holds the guard. Returns
  // before the service's window exists.
  virtual int Start() = 0;
  // Closes the service and returns when its window has handled the close; a Stop that comes
  // before the window exists makes the service close as soon as it does. Returns 1.
  virtual int Stop() = 0;
  // Calls Stop.
  virtual void Shutdown() = 0;
  // Return 0.
  virtual int HostCall8(int a, int b, int c, int d) = 0;
  virtual int HostCall9(int a) = 0;
  // Returns E_NOTIMPL (0x80004001) whatever its arguments.
  virtual int32_t HostCall10(int a, int b, int c, int d) = 0;

 protected:
  ~ITrayClient() = default;
};

extern "C" {

// A new tray client, not started; null when memory runs out. Both arguments are ignored.
ITrayClient* CreateTrayClient(intptr_t reserved1, intptr_t reserved2);
// Runs the service on the calling thread's behalf and returns when it has ended; returns at
// once when another instance runs. The argument is ignored.
void RunVevovuRerera(intptr_t reserved);
// The machine identifier mid2 (44 characters and a NUL) in `buffer`: 0 (S_OK) on success,
// 0x80070057 (E_INVALIDARG) when `buffer` is null or `length` is below 50 characters,
// 0x80004005 (E_FAIL) when no identifier could be made.
int32_t GetMid2(wchar_t* buffer, int length);

}  // extern "C"

// The types of the exports, for a host that looks them up at run time.
using CreateTrayClientFunction = ITrayClient* (*)(intptr_t, intptr_t);
using RunVevovuRereraFunction = void (*)(intptr_t);
using GetMid2Function = int32_t (*)(wchar_t*, int);

#endif  // VEVOVURERERA_TRAY_CLIENT_H_
