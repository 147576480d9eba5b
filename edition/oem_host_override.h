// The OEM host override: a manufacturer's installation may send the service's back-end
// requests to other hosts. The replacement hosts are enciphered registry values under the App
// Paths key of the edition's OEM executable, honoured only while its "oem_f" flag is "1".

#ifndef VVR_EDITION_OEM_HOST_OVERRIDE_H_
#define VVR_EDITION_OEM_HOST_OVERRIDE_H_

#include <map>
#include <string>

#include "platform/registry.h"

class COemHostOverride {
 public:
  COemHostOverride() = default;
  COemHostOverride(const COemHostOverride&) = delete;
  COemHostOverride& operator=(const COemHostOverride&) = delete;

  // Reads the edition's override, once, before the object is shared. Returns true when the
  // edition has an OEM configuration key, whether or not the override turned out enabled.
  bool Init(int levels);
  // The same for the edition with product code `productCode`, wherever this code runs (the
  // command-line tool shows the override of an edition it is not installed in).
  bool InitForProduct(const std::wstring& productCode);

  // The URL with its host replaced by the override for `serviceName`; unchanged when the
  // override is off, has no entry for the service, or the URL has no host. An override of the
  // form "host:port" replaces the URL's port as well (a back end on a port of its own).
  std::wstring Translate(const std::wstring& serviceName, const std::wstring& url) const;

  bool enabled() const { return enabled_ != 0; }

 private:
  void LoadMap();

  std::wstring productCode_;
  std::map<std::wstring, std::wstring> hosts_;  // service name -> replacement host
  std::wstring configKey_;
  int enabled_ = 0;
};

// One value of the override's key as enumerated: its name is the enciphered service name, its
// data the enciphered replacement host, a NUL-terminated text value of at most 8192 bytes. False
// when the data is no such text or either text does not decipher to a non-empty one.
bool DecodeOemEntry(const std::wstring& name, const vvr::platform::RegValue& value,
                    std::wstring* service, std::wstring* host);

// Deciphers one OEM registry text with the deployment's OEM key; empty on any failure.
std::wstring DecryptOemText(const std::wstring& text);

#endif  // VVR_EDITION_OEM_HOST_OVERRIDE_H_
