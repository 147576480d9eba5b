#include "tools/backend/answers.h"

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include <cjson/cJSON.h>

#include "base/json_tree.h"

namespace vvr::backend {

namespace {

constexpr std::string_view kJsonType = "application/json";

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The string value of member `name` of `object`, or nullptr when it is absent or no string.
const char* StringMember(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Only the slow body carries the host's product code and versions at its root; entry members
// cannot decide it, since a client's parameters may use any name, "crc32" included.
bool IsSlowBody(const cJSON* root) {
  for (const char* name : {"app", "appver", "modver"}) {
    if (cJSON_GetObjectItemCaseSensitive(root, name) != nullptr) {
      return true;
    }
  }
  return false;
}

// The "ids" of each object in "data", in order, each once and only when it is a safe name.
// A refused name is dropped as if the request had not asked for it.
struct Requested {
  std::string ids;
  std::string checksum;  // the slow entry's "crc32"."a": the "o" we sent last time, or empty
};
std::vector<Requested> RequestedEntries(const cJSON* root) {
  std::vector<Requested> entries;
  std::set<std::string, std::less<>> seen;
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
  if (!cJSON_IsArray(data)) {
    return entries;
  }
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, data) {
    const char* ids = cJSON_IsObject(entry) ? StringMember(entry, "ids") : nullptr;
    if (ids == nullptr || !IsSafeName(ids) || !seen.insert(ids).second) {
      continue;
    }
    const char* checksum = StringMember(cJSON_GetObjectItemCaseSensitive(entry, "crc32"), "a");
    entries.push_back({ids, checksum != nullptr ? checksum : ""});
  }
  return entries;
}

// {"errno":0, then one member per requested entry that has a file, the file's bytes as value.
// The bytes go in unchanged, so a test controls the exact text the service parses (white
// space, number forms, even a broken value).
std::string AllAnswer(const std::filesystem::path& dir, const cJSON* root) {
  std::string out = "{\"errno\":0";
  for (const Requested& entry : RequestedEntries(root)) {
    std::optional<std::string> value = ReadFileBytes(dir / "entries" / (entry.ids + ".json"));
    if (!value) {
      continue;
    }
    out += ',';
    AppendJsonString(&out, entry.ids);
    out += ':';
    out += *value;
  }
  out += '}';
  return out;
}

// Like the all answer, plus the "crc32" object: for each key the state against the checksum
// the request sent ("a": 0 deleted, 1 unchanged, 2 changed) and the checksum of the current
// value ("o"). Every key with a record is also a member, because the service only looks at
// the records of the members it finds: unchanged keys carry their (unchanged) value, deleted
// ones null. A key the service never had and that has no file is left out.
std::string SlowAnswer(const std::filesystem::path& dir, const cJSON* root) {
  std::string out = "{\"errno\":0";
  std::string records;
  for (const Requested& entry : RequestedEntries(root)) {
    std::optional<std::string> value = ReadFileBytes(dir / "slow" / (entry.ids + ".json"));
    int state = 0;
    std::string checksum;
    if (value) {
      checksum = CrcText(*value);
      state = checksum == entry.checksum ? 1 : 2;
    } else if (entry.checksum.empty()) {
      continue;
    }
    out += ',';
    AppendJsonString(&out, entry.ids);
    out += ':';
    out += value ? *value : "null";
    records += records.empty() ? "" : ",";
    AppendJsonString(&records, entry.ids);
    records += ":{\"a\":" + std::to_string(state) + ",\"o\":";
    AppendJsonString(&records, checksum);
    records += '}';
  }
  out += ",\"crc32\":{" + records + "}}";
  return out;
}

Answer DetailAnswer(const std::filesystem::path& dir, std::string_view body) {
  Answer answer;
  answer.kind = RequestKind::kAll;
  JsonTree root(cJSON_ParseWithLength(body.data(), body.size()));
  if (!cJSON_IsObject(root.get())) {
    answer.status = 400;
    answer.body = "the request body is not a JSON object\n";
    return answer;
  }
  answer.contentType = kJsonType;
  if (IsSlowBody(root.get())) {
    answer.kind = RequestKind::kSlow;
    answer.body = SlowAnswer(dir, root.get());
  } else {
    answer.body = AllAnswer(dir, root.get());
  }
  return answer;
}

}  // namespace

std::string_view KindName(RequestKind kind) {
  switch (kind) {
    case RequestKind::kVersion:
      return "version";
    case RequestKind::kAll:
      return "all";
    case RequestKind::kSlow:
      return "slow";
    case RequestKind::kStatistics:
      return "statistics";
    case RequestKind::kOther:
      break;
  }
  return "other";
}

std::optional<RequestKind> KindFromName(std::string_view name) {
  for (RequestKind kind : {RequestKind::kVersion, RequestKind::kAll, RequestKind::kSlow,
                           RequestKind::kStatistics, RequestKind::kOther}) {
    if (KindName(kind) == name) {
      return kind;
    }
  }
  return std::nullopt;
}

Answer BuildAnswer(const std::filesystem::path& dir, std::string_view method, std::string_view path,
                   std::string_view body) {
  Answer answer;
  if (method == "GET" || method == "HEAD") {
    if (!EndsWith(path, "mod_list.js")) {
      answer.kind = RequestKind::kStatistics;
      return answer;
    }
    answer.kind = RequestKind::kVersion;
    if (std::optional<std::string> list = ReadFileBytes(dir / "mod_list.js")) {
      answer.body = std::move(*list);
      answer.contentType = "application/javascript";
    } else {
      answer.status = 404;
      answer.body = "mod_list.js: no such file\n";
    }
    return answer;
  }
  if (method == "POST" && EndsWith(path, "_detail.php")) {
    return DetailAnswer(dir, body);
  }
  answer.status = method == "POST" ? 404 : 405;
  return answer;
}

bool IsSafeName(std::string_view name) {
  return !name.empty() && name.front() != '.' &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

uint32_t Crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < table.size(); ++i) {
      uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) {
        c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      table[i] = c;
    }
    return table;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc = kTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

std::string CrcText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint32_t crc = Crc32(bytes);
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, crc >>= 4) {
    text[static_cast<size_t>(i)] = kDigits[crc & 0xF];
  }
  return text;
}

void AppendJsonString(std::string* out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out->push_back('"');
  for (char ch : text) {
    unsigned char byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          *out += "\\u00";
          out->push_back(kDigits[byte >> 4]);
          out->push_back(kDigits[byte & 0xF]);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

std::optional<std::string> ReadFileBytes(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // Whole blocks, not a character at a time: answers of megabytes are read on every request.
  std::string content;
  char block[65536];
  while (in.read(block, sizeof(block)) || in.gcount() > 0) {
    content.append(block, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return content;
}

}  // namespace vvr::backend
