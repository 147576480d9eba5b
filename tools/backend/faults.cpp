#include "tools/backend/faults.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <cjson/cJSON.h>

#include "base/json_tree.h"

namespace vvr::backend {

namespace {

struct CharDeleter {
  void operator()(char* text) const { cJSON_free(text); }
};

constexpr double kMaxSize = 1 << 30;
constexpr double kMaxDelayMs = 3600 * 1000;

// The integer value of a number member within [low, high]; empty (and `error` set) otherwise.
std::optional<long long> Integer(const cJSON* item, double low, double high, std::string* error) {
  if (!cJSON_IsNumber(item) || std::floor(item->valuedouble) != item->valuedouble ||
      item->valuedouble < low || item->valuedouble > high) {
    *error = "\"" + std::string(item->string) + "\" must be a whole number from " +
             std::to_string(static_cast<long long>(low)) + " to " +
             std::to_string(static_cast<long long>(high));
    return std::nullopt;
  }
  return static_cast<long long>(item->valuedouble);
}

std::optional<std::string> Text(const cJSON* item, std::string* error) {
  if (!cJSON_IsString(item)) {
    *error = "\"" + std::string(item->string) + "\" must be a string";
    return std::nullopt;
  }
  return std::string(item->valuestring);
}

// One entry of the "faults" array; false with `error` naming the member at fault. Unknown
// members are refused, so that a misspelt fault fails loudly instead of never firing.
bool ParseFault(const cJSON* entry, Fault* fault, std::string* error) {
  if (!cJSON_IsObject(entry)) {
    *error = "must be an object";
    return false;
  }
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, entry) {
    std::string_view name = item->string;
    auto size = [&](std::optional<size_t>* field) {
      std::optional<long long> value = Integer(item, 0, kMaxSize, error);
      if (value) {
        *field = static_cast<size_t>(*value);
      }
      return value.has_value();
    };
    bool ok = true;
    if (name == "path") {
      std::optional<std::string> path = Text(item, error);
      ok = path.has_value();
      fault->path = path.value_or("");
    } else if (name == "kind") {
      std::optional<std::string> kind = Text(item, error);
      fault->kind = kind ? KindFromName(*kind) : std::nullopt;
      ok = fault->kind.has_value();
      if (kind && !ok) {
        *error = "\"kind\" must be one of version, all, slow, statistics, other";
      }
    } else if (name == "status") {
      std::optional<long long> status = Integer(item, 100, 599, error);
      ok = status.has_value();
      fault->status = static_cast<int>(status.value_or(0));
    } else if (name == "delay_ms") {
      std::optional<long long> delay = Integer(item, 0, kMaxDelayMs, error);
      ok = delay.has_value();
      fault->delayMs = static_cast<int>(delay.value_or(0));
    } else if (name == "body") {
      fault->body = Text(item, error);
      ok = fault->body.has_value();
    } else if (name == "garbage") {
      ok = size(&fault->garbage);
    } else if (name == "nul_at") {
      ok = size(&fault->nulAt);
    } else if (name == "truncate") {
      ok = size(&fault->truncate);
    } else if (name == "truncate_compressed") {
      ok = size(&fault->truncateCompressed);
    } else if (name == "content_length") {
      ok = size(&fault->contentLength);
    } else if (name == "endless") {
      ok = cJSON_IsBool(item);
      fault->endless = cJSON_IsTrue(item);
      if (!ok) {
        *error = "\"endless\" must be true or false";
      }
    } else if (name == "times") {
      fault->times = Integer(item, 0, kMaxSize, error);
      ok = fault->times.has_value();
    } else {
      *error = "unknown member \"" + std::string(name) + "\"";
      ok = false;
    }
    if (!ok) {
      return false;
    }
  }
  if (fault->body && fault->garbage) {
    *error = "\"body\" and \"garbage\" exclude each other";
    return false;
  }
  if (fault->endless && (fault->truncate || fault->truncateCompressed || fault->contentLength)) {
    *error = "\"endless\" excludes the length faults";
    return false;
  }
  if (fault->truncate && fault->truncateCompressed) {
    *error = "\"truncate\" and \"truncate_compressed\" exclude each other";
    return false;
  }
  return true;
}

// Replaces faults.json with the printed tree, whole or not at all: a request reading it at the
// same time sees the old or the new file, never half of one.
bool Rewrite(const std::filesystem::path& dir, const cJSON* root) {
  std::unique_ptr<char, CharDeleter> text(cJSON_Print(root));
  if (text == nullptr) {
    return false;
  }
  std::filesystem::path temporary = dir / ".faults.json.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text.get() << '\n';
    if (!out.flush()) {
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, dir / "faults.json", error);
  return !error;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  // Where the last '*' was and how much of the text it has swallowed so far: on a mismatch it
  // swallows one character more, which is all the backtracking a glob needs.
  size_t starAt = std::string_view::npos;
  size_t resumeAt = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = t;
    } else if (starAt != std::string_view::npos) {
      p = starAt + 1;
      t = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

std::string GarbageBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 214013u + 2531011u;
    bytes[i] = static_cast<char>(i == 0 ? 0xFF : (state >> 16) & 0xFF);
  }
  return bytes;
}

FaultBook::Choice FaultBook::Take(const std::filesystem::path& dir, std::string_view path,
                                  RequestKind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  Choice choice;
  std::optional<std::string> text = ReadFileBytes(dir / "faults.json");
  if (!text) {
    return choice;
  }
  JsonTree root(cJSON_ParseWithLength(text->data(), text->size()));
  cJSON* entries = cJSON_GetObjectItemCaseSensitive(root.get(), "faults");
  if (!cJSON_IsObject(root.get()) || !cJSON_IsArray(entries)) {
    choice.error = "faults.json: not a JSON object with a \"faults\" array";
    return choice;
  }
  // Every entry is checked, not just those before the one that applies, so that a broken
  // entry is found by the first request and not by some later one.
  std::vector<Fault> faults;
  int index = 0;
  cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, entries) {
    Fault fault;
    std::string error;
    if (!ParseFault(entry, &fault, &error)) {
      choice.error = "faults.json: entry " + std::to_string(index) + ": " + error;
      return choice;
    }
    faults.push_back(std::move(fault));
    ++index;
  }
  index = 0;
  cJSON_ArrayForEach(entry, entries) {
    Fault& fault = faults[static_cast<size_t>(index++)];
    if ((fault.kind && *fault.kind != kind) || !GlobMatch(fault.path, path) ||
        (fault.times && *fault.times == 0)) {
      continue;
    }
    if (fault.times) {
      cJSON_ReplaceItemInObjectCaseSensitive(
          entry, "times", cJSON_CreateNumber(static_cast<double>(*fault.times - 1)));
      if (!Rewrite(dir, root.get())) {
        choice.error = "faults.json: cannot count down entry " + std::to_string(index - 1);
        return choice;
      }
    }
    choice.fault = std::move(fault);
    break;
  }
  return choice;
}

}  // namespace vvr::backend
