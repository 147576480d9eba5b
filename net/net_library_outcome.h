// What the last load of the network library came to, kept in a small file beside the cache so
// that a service running without its network library says so to whoever looks: the host at
// its start and `vevovurerera status`. The loader's own check never says why it refused a file;
// the loader writes its reasons here as it writes them to the log.

#ifndef VVR_NET_NET_LIBRARY_OUTCOME_H_
#define VVR_NET_NET_LIBRARY_OUTCOME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "edition/deployment.h"

namespace vvr {

// The file's name in the cache folder ("VevovuRerera" in the edition's data folder).
inline constexpr wchar_t kNetLibraryOutcomeFile[] = L"netlib.state";

struct NetLibraryOutcome {
  enum class Kind { kLoaded, kRefused, kMissing };
  Kind kind = Kind::kMissing;
  std::string library;     // loaded: the file in use
  std::string reason;      // refused or missing: why no library is in use, one line
  uint32_t processId = 0;  // the process that loaded it: tells this run's record from a past one
};

// "loaded", "refused" or "missing".
const char* NetLibraryOutcomeName(NetLibraryOutcome::Kind kind);

// The record as the file holds it: an INI section "NetLibrary" of key=value lines, every value
// on one line (line breaks in a reason become spaces).
std::string FormatNetLibraryOutcome(const NetLibraryOutcome& outcome);
// The record from a file's text; nullopt when the text holds none (damaged or foreign).
std::optional<NetLibraryOutcome> ParseNetLibraryOutcome(std::string_view text);

// The line a user reads: "network library: loaded: PATH", "network library: refused: REASON"
// or "network library: missing: REASON".
std::string NetLibraryOutcomeLine(const NetLibraryOutcome& outcome);

// The file of `edition`'s service, worked out without creating any folder; empty when the
// edition has no data folder or the user's folders are unknown.
std::wstring NetLibraryOutcomePath(const EditionRow& edition);

}  // namespace vvr

#endif  // VVR_NET_NET_LIBRARY_OUTCOME_H_
