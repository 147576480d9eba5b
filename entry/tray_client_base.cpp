#include "entry/tray_client_base.h"

#include <memory>

int CTrayClientBase::GetName(wchar_t*, int) {
  return 0;
}

int CTrayClientBase::HostCall1(int, int* out) {
  if (out != nullptr) {
    *out = 0;
  }
  return 0;
}

void CTrayClientBase::Release() {
  // The host's pointer was the owner; taking it over here destroys the object on return.
  std::unique_ptr<CTrayClientBase> self(this);
}

int CTrayClientBase::Init(int value) {
  initValue_ = value;
  return 1;
}

int CTrayClientBase::HostCall4() {
  return 1;
}

int CTrayClientBase::Start() {
  return 1;
}

int CTrayClientBase::Stop() {
  return 1;
}

void CTrayClientBase::Shutdown() {}

int CTrayClientBase::HostCall8(int, int, int, int) {
  return 0;
}

int CTrayClientBase::HostCall9(int) {
  return 0;
}

HRESULT CTrayClientBase::HostCall10(int, int, int, int) {
  return E_NOTIMPL;
}
