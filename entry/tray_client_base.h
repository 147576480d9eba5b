// The default implementation of every tray-client operation, which the service's tray client
// builds on.

#ifndef VVR_ENTRY_TRAY_CLIENT_BASE_H_
#define VVR_ENTRY_TRAY_CLIENT_BASE_H_

#include <cstdint>

#include "base/result_types.h"
#include "entry/tray_client.h"

class CTrayClientBase : public ITrayClient {
 public:
  CTrayClientBase() = default;
  CTrayClientBase(const CTrayClientBase&) = delete;
  CTrayClientBase& operator=(const CTrayClientBase&) = delete;

  int GetName(wchar_t* buffer, int capacity) override;
  int HostCall1(int value, int* out) override;
  // Destroys the object through its virtual destructor and frees it. Only for objects made
  // on the heap, as CreateTrayClient makes them.
  void Release() override;
  int Init(int value) override;
  int HostCall4() override;
  int Start() override;
  int Stop() override;
  void Shutdown() override;
  int HostCall8(int a, int b, int c, int d) override;
  int HostCall9(int a) override;
  HRESULT HostCall10(int a, int b, int c, int d) override;

  // Declared after the eleven interface slots, so that it takes the twelfth.
  virtual ~CTrayClientBase() = default;

  // The value given to Init; 0 before.
  int init_value() const { return initValue_; }

 private:
  int initValue_ = 0;
};

#endif  // VVR_ENTRY_TRAY_CLIENT_BASE_H_
