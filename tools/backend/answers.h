// The answers of the reference back end, built from the files of its folder: the module list,
// the all configuration and the slow configuration. Private to tools/backend; the functions
// here read files but hold no state, so any request thread may call them.

#ifndef VVR_TOOLS_BACKEND_ANSWERS_H_
#define VVR_TOOLS_BACKEND_ANSWERS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vvr::backend {

// What a request asks for, decided by its method, its path and (for a detail POST) its body.
enum class RequestKind {
  kVersion,     // GET of a path ending in "mod_list.js"
  kAll,         // POST to a path ending in "_detail.php" whose body is not a slow body
  kSlow,        // POST to a path ending in "_detail.php" with a slow body
  kStatistics,  // any other GET
  kOther,       // anything else
};

// The name faults.json uses for a kind ("version", "all", "slow", "statistics", "other").
std::string_view KindName(RequestKind kind);
std::optional<RequestKind> KindFromName(std::string_view name);

struct Answer {
  RequestKind kind = RequestKind::kOther;
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
};

// The answer to one request, with the files of `dir` read afresh. Never fails: a missing file
// or a body that is not JSON becomes a 4xx answer.
Answer BuildAnswer(const std::filesystem::path& dir, std::string_view method, std::string_view path,
                   std::string_view body);

// True when `name`, taken from a request, may be used as a file name inside the served folder:
// not empty, no '/', '\\' or NUL, no "..", and no leading '.'. Anything else could leave the
// folder or reach a file the back end keeps for itself.
bool IsSafeName(std::string_view name);

// CRC-32 with the polynomial of zip and PNG (reflected 0xEDB88320, initial and final value
// 0xFFFFFFFF), as zlib's crc32 computes it; CrcText gives it as eight lower-case hexadecimal
// digits, the form of "o" in slow answers.
uint32_t Crc32(std::string_view bytes);
std::string CrcText(std::string_view bytes);

// Appends `text` as a JSON string literal: the quotation mark, the reverse solidus and control
// characters (NUL included) escaped; other bytes copied as they are.
void AppendJsonString(std::string* out, std::string_view text);

// The whole content of a regular file; empty when it is missing or cannot be read.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& path);

}  // namespace vvr::backend

#endif  // VVR_TOOLS_BACKEND_ANSWERS_H_
