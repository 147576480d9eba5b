// What a client has told the service, kept so that a service that restarts can be told again:
// the ids strings registered and not unregistered since, in the order of their first
// registration, each with the parameters the service holds for it.

#ifndef VVR_CLIENT_REGISTRATIONS_H_
#define VVR_CLIENT_REGISTRATIONS_H_

#include <string>
#include <utility>
#include <vector>

#include "ipc/ipc_message.h"

namespace vvr::client {

// Follows the service's own rules, so that what is sent again builds the same records there:
// a second registration of an ids string changes nothing, a parameter counts only for a
// registered ids string and a key keeps its first value, and an unregistration forgets the
// parameters with the ids string. Not thread-safe: the client guards it.
class Registrations {
 public:
  void Register(const std::wstring& ids);
  void AddParam(const std::wstring& ids, const std::wstring& key, const std::wstring& value);
  void Unregister(const std::wstring& ids);

  // The messages that make a new service hold the same: per ids string its registration, then
  // its parameters in the order they were added. Empty when nothing is registered.
  std::vector<IPC::Message> Replay(const std::wstring& stubId) const;

 private:
  struct Entry {
    std::wstring ids;
    std::vector<std::pair<std::wstring, std::wstring>> params;
  };
  Entry* Find(const std::wstring& ids);

  std::vector<Entry> entries_;
};

}  // namespace vvr::client

#endif  // VVR_CLIENT_REGISTRATIONS_H_
