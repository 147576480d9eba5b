/*
 * Keeps the registrations in a vector searched linearly by exact ids string, and turns them back
 * into messages on request. Register and AddParam look an entry up before they change anything,
 * while Replay only reads.
 */
#include "client/registrations.h"

#include <algorithm>
#include <optional>

namespace vvr::client {

// The pointer leads into entries_, so it holds only until the next insertion or erasure there.
Registrations::Entry* Registrations::Find(const std::wstring& ids) {
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.ids == ids; });
  return found != entries_.end() ? &*found : nullptr;
}

void Registrations::Register(const std::wstring& ids) {
  if (Find(ids) == nullptr) {
    entries_.push_back(Entry{ids, {}});
  }
}

void Registrations::AddParam(const std::wstring& ids, const std::wstring& key,
                             const std::wstring& value) {
  Entry* entry = Find(ids);
  if (entry == nullptr) {
    return;  // the service drops it too
  }
  bool known = std::any_of(entry->params.begin(), entry->params.end(),
                           [&](const auto& param) { return param.first == key; });
  if (!known) {
    entry->params.emplace_back(key, value);
  }
}

void Registrations::Unregister(const std::wstring& ids) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.ids == ids; });
}

std::vector<IPC::Message> Registrations::Replay(const std::wstring& stubId) const {
  std::vector<IPC::Message> messages;
  // A message that could not be built is skipped and the rest still go out. After Register(a),
  // AddParam(a, k, 1), AddParam(a, k, 2), the result is two messages: a, then k=1.
  auto add = [&](std::optional<IPC::Message> message) {
    if (message) {
      messages.push_back(std::move(*message));
    }
  };
  for (const Entry& entry : entries_) {
    add(ipc::BuildRegClient(stubId, entry.ids));
    for (const auto& [key, value] : entry.params) {
      add(ipc::BuildAddClientParam(stubId, entry.ids, key, value));
    }
  }
  return messages;
}

}  // namespace vvr::client
