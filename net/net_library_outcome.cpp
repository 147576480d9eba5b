#include "net/net_library_outcome.h"

#include <charconv>

#include "edition/service_names.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace vvr {

namespace {

constexpr char kSection[] = "NetLibrary";

std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  return line;
}

}  // namespace

const char* NetLibraryOutcomeName(NetLibraryOutcome::Kind kind) {
  switch (kind) {
    case NetLibraryOutcome::Kind::kLoaded:
      return "loaded";
    case NetLibraryOutcome::Kind::kRefused:
      return "refused";
    case NetLibraryOutcome::Kind::kMissing:
      return "missing";
  }
  return "missing";
}

std::string FormatNetLibraryOutcome(const NetLibraryOutcome& outcome) {
  std::string text = std::string("[") + kSection + "]\n";
  text += std::string("outcome=") + NetLibraryOutcomeName(outcome.kind) + "\n";
  if (!outcome.library.empty()) {
    text += "library=" + OneLine(outcome.library) + "\n";
  }
  if (!outcome.reason.empty()) {
    text += "reason=" + OneLine(outcome.reason) + "\n";
  }
  text += "pid=" + std::to_string(outcome.processId) + "\n";
  return text;
}

std::optional<NetLibraryOutcome> ParseNetLibraryOutcome(std::string_view text) {
  std::optional<std::string> name = platform::IniGetValue(text, kSection, "outcome");
  if (!name) {
    return std::nullopt;
  }
  NetLibraryOutcome outcome;
  if (*name == "loaded") {
    outcome.kind = NetLibraryOutcome::Kind::kLoaded;
  } else if (*name == "refused") {
    outcome.kind = NetLibraryOutcome::Kind::kRefused;
  } else if (*name == "missing") {
    outcome.kind = NetLibraryOutcome::Kind::kMissing;
  } else {
    return std::nullopt;
  }
  outcome.library = platform::IniGetValue(text, kSection, "library").value_or("");
  outcome.reason = platform::IniGetValue(text, kSection, "reason").value_or("");
  std::string pid = platform::IniGetValue(text, kSection, "pid").value_or("");
  std::from_chars(pid.data(), pid.data() + pid.size(), outcome.processId);
  return outcome;
}

std::string NetLibraryOutcomeLine(const NetLibraryOutcome& outcome) {
  std::string line = std::string("network library: ") + NetLibraryOutcomeName(outcome.kind);
  const std::string& detail =
      outcome.kind == NetLibraryOutcome::Kind::kLoaded ? outcome.library : outcome.reason;
  return detail.empty() ? line : line + ": " + detail;
}

std::wstring NetLibraryOutcomePath(const EditionRow& edition) {
  if (edition.dataFolder == nullptr) {
    return std::wstring();
  }
  std::wstring base =
      edition.dataDirInLocalAppData ? platform::LocalAppDataDir() : platform::RoamingAppDataDir();
  if (base.empty()) {
    return std::wstring();
  }
  return platform::JoinPath(
      platform::JoinPath(platform::JoinPath(base, edition.dataFolder), kKeptFolder),
      kNetLibraryOutcomeFile);
}

}  // namespace vvr
