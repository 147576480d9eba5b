#include "config/config_docs.h"

#include <cjson/cJSON.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/blowfish.h"
#include "base/log.h"
#include "base/result_types.h"
#include "edition/edition.h"
#include "platform/text.h"
#include "stat/statistic_reporter.h"

namespace {

// ---- The version document and the all configuration (cJSON) ----

struct CJsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using CJsonPtr = std::unique_ptr<cJSON, CJsonDeleter>;

struct CJsonTextDeleter {
  void operator()(char* text) const { cJSON_free(text); }
};
using CJsonText = std::unique_ptr<char, CJsonTextDeleter>;

// The first complete JSON value of `bytes`; whatever follows it is ignored. cJSON reads up to
// one byte past the length it is given when a value ends at the very end of the buffer, so it
// gets a private copy that ends in a NUL it may touch, never the caller's bytes. The tree owns
// copies of every string, so the copy is free for other use once parsed.
CJsonPtr ParseFirstValue(const std::string& bytes) {
  return CJsonPtr(cJSON_ParseWithLengthOpts(bytes.c_str(), bytes.size(), nullptr, 0));
}

// Stores `value` as cJSON's unformatted printer writes it into `out`; false when out of
// memory. It is printed into `scratch` when it fits, which spares the printer growing a buffer
// of its own for every member (the compact form of a member is almost always shorter than the
// document it came from), and assigned, so that a text replacing one of the same size or
// smaller reuses its storage.
bool PrintCompact(const cJSON* value, std::string& scratch, std::string& out) {
  if (!scratch.empty() && scratch.size() <= static_cast<size_t>(INT_MAX) &&
      cJSON_PrintPreallocated(const_cast<cJSON*>(value), scratch.data(),
                              static_cast<int>(scratch.size()), 0)) {
    out.assign(scratch.c_str());
    return true;
  }
  CJsonText printed(cJSON_PrintUnformatted(value));
  if (!printed) {
    return false;
  }
  out.assign(printed.get());
  return true;
}

// ---- The slow configuration (RapidJSON's event reader) ----

// Where the handler stands in the document.
enum SlowState {
  kStart = 0,
  kAfterObjectStart = 1,
  kAfterObjectEnd = 2,  // a nested object has closed
  kAfterArrayStart = 3,
  kAfterArrayEnd = 4,  // a nested array has closed
  kAfterKey = 5,
  kAfterScalar = 6,
  kRootClosed = 7,
};

// The reader recurses once per open object or array on the caller's stack; deeper documents
// are refused before that stack can run out. Real configuration nests a handful of levels.
constexpr int kMaxSlowNesting = 512;

// The reader's own stack to start with; strings decoded in place leave it unused.
constexpr size_t kSlowParseStackBytes = 256;

// What "crc32" says about one slow key. A record that names no state changes nothing.
struct CrcRecord {
  int a = -1;
  std::string o;
};

// The text of the value being rebuilt. Every event appends a few bytes, so the capacity check is
// inline and growth is out of line, as in a writer's own buffer; clearing keeps the capacity
// for the next member.
class TextBuffer {
 public:
  void Reserve(size_t more) {
    if (capacity_ - size_ < more) {
      Grow(more);
    }
  }
  void PutUnchecked(char c) { data_[size_++] = c; }
  void Put(char c) {
    Reserve(1);
    PutUnchecked(c);
  }
  void Append(const char* bytes, size_t length) {
    if (length == 0) {
      return;
    }
    Reserve(length);
    std::memcpy(data_.get() + size_, bytes, length);
    size_ += length;
  }
  void Append(std::string_view text) { Append(text.data(), text.size()); }
  std::string_view view() const { return {data_.get(), size_}; }
  void Clear() { size_ = 0; }

 private:
  void Grow(size_t more) {
    size_t capacity = std::max({capacity_ * 2, size_ + more, size_t{256}});
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ != 0) {
      std::memcpy(data.get(), data_.get(), size_);
    }
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = true;
  }
  table['"'] = table['\\'] = true;
  return table;
}();

// The letter of the two-character escape of a byte, or 0 when it has none.
constexpr std::array<char, 256> kShortEscape = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

// The position of the first byte from `at` on that needs an escape, or the end. Eight bytes
// are tested at a time: a byte below 0x20, a quotation mark or a reverse solidus in the word
// sends the search to the byte-wise loop, which decides.
size_t NextEscape(std::string_view text, size_t at) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  while (text.size() - at >= 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    uint64_t quote = word ^ (kOnes * '"');
    uint64_t solidus = word ^ (kOnes * '\\');
    uint64_t found = (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                      ((solidus - kOnes) & ~solidus)) &
                     kHighs;
    if (found != 0) {
      break;
    }
    at += 8;
  }
  while (at < text.size() && !kNeedsEscape[static_cast<unsigned char>(text[at])]) {
    ++at;
  }
  return at;
}

// Writes `text` as a JSON string literal: quotation mark, reverse solidus and control
// characters escaped, every other byte (UTF-8 included) as it is.
void AppendJsonString(TextBuffer& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.Reserve(text.size() + 2);
  out.PutUnchecked('"');
  for (size_t at = 0;;) {
    size_t escape = NextEscape(text, at);
    out.Append(text.data() + at, escape - at);
    if (escape == text.size()) {
      break;
    }
    unsigned char c = static_cast<unsigned char>(text[escape]);
    at = escape + 1;
    if (char letter = kShortEscape[c]) {
      const char pair[] = {'\\', letter};
      out.Append(pair, sizeof(pair));
    } else {
      const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.Append(unicode, sizeof(unicode));
    }
  }
  out.Put('"');
}

template <typename Number>
void AppendDecimal(TextBuffer& out, Number value) {
  char digits[24];
  out.Append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), value).ptr -
                                         digits));
}

// Six decimals, as "%f" writes them in the C locale, whatever locale the host has set.
void AppendFixed(TextBuffer& out, double value) {
  // The largest double has 309 integer digits.
  char digits[352];
  std::to_chars_result result =
      std::to_chars(digits, digits + sizeof(digits), value, std::chars_format::fixed, 6);
  if (result.ec == std::errc()) {
    out.Append(digits, static_cast<size_t>(result.ptr - digits));
  }
}

// Rebuilds the text of each top-level member while the reader walks the document, records the
// "crc32" states and checksums, and applies everything to the slow map once the root object
// has closed, so that a document cut short changes nothing.
class SlowDocHandler {
 public:
  SlowDocHandler(CSlowCfgMap& map, bool fromCache) : map_(map), fromCache_(fromCache) {}
  SlowDocHandler(const SlowDocHandler&) = delete;
  SlowDocHandler& operator=(const SlowDocHandler&) = delete;

  bool StartObject() { return StartContainer('{', kAfterObjectStart); }
  bool StartArray() { return StartContainer('[', kAfterArrayStart); }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    std::string_view key(text, length);
    switch (state_) {
      case kAfterObjectStart:
        keyPath_.emplace_back(key);
        break;
      case kAfterObjectEnd:
      case kAfterArrayEnd:
      case kAfterScalar:
        // A key after a value always follows the object's first key, which opened its slot.
        if (keyPath_.empty()) {
          return false;
        }
        if (depth_ > 1) {
          buffer_.Put(',');
        }
        keyPath_.back().assign(key);
        break;
      default:
        return false;
    }
    if (keyPath_.size() == 1) {
      firstKey_ = key == "errno" ? kErrnoKey : key == "crc32" ? kCrc32Key : kOtherKey;
    }
    state_ = kAfterKey;
    if (depth_ > 1) {
      AppendJsonString(buffer_, key);
      buffer_.Put(':');
    }
    return true;
  }

  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (!BeginValue(false)) {
      return false;
    }
    state_ = kAfterScalar;
    std::string_view value(text, length);
    AppendJsonString(buffer_, value);
    if (IsCrcField("o")) {
      crc_[keyPath_[1]].o.assign(value);
    }
    return EndValue();
  }

  bool Int(int value) {
    return Int32(value, [&] { AppendDecimal(buffer_, value); });
  }
  bool Uint(unsigned value) {
    // Read as the 32-bit integer it fits in, as "errno" and "a" are.
    return Int32(static_cast<int>(value), [&] { AppendDecimal(buffer_, value); });
  }
  bool Int64(int64_t value) {
    return Scalar([&] { AppendDecimal(buffer_, value); });
  }
  bool Uint64(uint64_t value) {
    return Scalar([&] { AppendDecimal(buffer_, value); });
  }
  bool Double(double value) {
    return Scalar([&] { AppendFixed(buffer_, value); });
  }
  bool Bool(bool value) {
    return Scalar([&] { buffer_.Append(value ? "true" : "false"); });
  }
  bool Null() {
    return Scalar([&] { buffer_.Append("null"); });
  }
  // Only reached with the numbers-as-strings flag, which this reader does not use.
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }

  bool EndArray(rapidjson::SizeType) {
    switch (state_) {
      case kAfterObjectEnd:
      case kAfterArrayStart:
      case kAfterArrayEnd:
      case kAfterScalar:
        break;
      default:
        return false;
    }
    --depth_;
    if (depth_ == 0) {
      state_ = kRootClosed;
      return true;
    }
    buffer_.Put(']');
    state_ = kAfterArrayEnd;
    return EndValue();
  }

  bool EndObject(rapidjson::SizeType) {
    switch (state_) {
      case kAfterObjectStart:
        break;
      case kAfterObjectEnd:
      case kAfterArrayEnd:
      case kAfterScalar:
        if (keyPath_.empty()) {
          return false;
        }
        keyPath_.pop_back();
        break;
      default:
        return false;
    }
    --depth_;
    if (depth_ > 0) {
      buffer_.Put('}');
      state_ = kAfterObjectEnd;
      return EndValue();
    }
    state_ = kRootClosed;
    ApplyToMap();
    return true;
  }

 private:
  // The root's own bracket is not part of any member's text.
  bool StartContainer(char open, SlowState state) {
    if (!BeginValue(true)) {
      return false;
    }
    if (depth_ != 0) {
      buffer_.Put(open);
    }
    ++depth_;
    state_ = state;
    return true;
  }

  // Whether a value may start here; after an element of a nested container it is preceded by
  // a comma. Only an object or an array may be the root.
  bool BeginValue(bool container) {
    switch (state_) {
      case kAfterArrayStart:
      case kAfterKey:
        break;
      case kAfterObjectEnd:
      case kAfterArrayEnd:
      case kAfterScalar:
        buffer_.Put(',');
        break;
      case kStart:
        if (!container || depth_ != 0) {
          return false;
        }
        break;
      default:
        return false;
    }
    return !container || depth_ < kMaxSlowNesting;
  }

  template <typename Append>
  bool Scalar(Append append) {
    if (!BeginValue(false)) {
      return false;
    }
    state_ = kAfterScalar;
    append();
    return EndValue();
  }

  // A number that fits in 32 bits: the top-level "errno" must be 0, and the "a" of a "crc32"
  // record is taken.
  template <typename Append>
  bool Int32(int value, Append append) {
    if (!BeginValue(false)) {
      return false;
    }
    if (keyPath_.size() == 1 && firstKey_ == kErrnoKey) {
      SmartLogW(L"all config errno=%d", value);
      if (value != 0) {
        return false;
      }
    }
    if (IsCrcField("a")) {
      crc_[keyPath_[1]].a = value;
    }
    state_ = kAfterScalar;
    append();
    return EndValue();
  }

  bool IsCrcField(std::string_view field) const {
    return keyPath_.size() == 3 && firstKey_ == kCrc32Key && keyPath_[2] == field;
  }

  // Once a value directly under the root is complete, the buffer holds its whole text.
  bool EndValue() {
    if (depth_ == 1 && keyPath_.size() == 1) {
      // Copied at its exact size, so the buffer keeps its capacity for the next member
      // instead of growing again from nothing.
      topLevel_.try_emplace(keyPath_[0], buffer_.view());
      buffer_.Clear();
    }
    return true;
  }

  void ApplyToMap() {
    for (auto& [key, text] : topLevel_) {
      if (key == "errno" || key == "crc32") {
        continue;
      }
      std::shared_ptr<CSlowCfgItem> item = map_.Find(key);
      if (!item) {
        item = std::make_shared<CSlowCfgItem>(key);
        if (!map_.Insert(key, item)) {
          item = map_.Find(key);  // another thread added it meanwhile
        }
      }
      auto record = crc_.find(key);
      if (item && record != crc_.end()) {
        Apply(*item, std::move(text), record->second);
      }
      SmartLogA("add [%s] to slow cfg", key.c_str());
    }
  }

  void Apply(CSlowCfgItem& item, std::string text, const CrcRecord& record) const {
    if (fromCache_) {
      item.set_checksum(record.o);
      item.set_data(std::move(text));
      item.set_event(VevovuRerera::CFG_EVENT_UPDATED);
      return;
    }
    switch (record.a) {
      case 0:
        item.set_data(std::string());
        item.set_checksum(std::string());
        item.set_event(VevovuRerera::CFG_EVENT_DELETED);
        break;
      case 1:
        item.set_checksum(record.o);
        item.set_event(VevovuRerera::CFG_EVENT_CURRENT);
        break;
      case 2:
        item.set_checksum(record.o);
        item.set_data(std::move(text));
        item.set_event(VevovuRerera::CFG_EVENT_UPDATED);
        break;
      default:
        break;
    }
  }

  std::map<std::string, std::string> topLevel_;  // first text of each key wins
  int state_ = kStart;
  int depth_ = 0;
  TextBuffer buffer_;
  std::vector<std::string> keyPath_;  // one key per open object that has seen a key
  // What the first key of the path is, kept as it changes: every value asks.
  enum { kOtherKey, kErrnoKey, kCrc32Key } firstKey_ = kOtherKey;
  CSlowCfgMap& map_;
  const bool fromCache_;
  std::map<std::string, CrcRecord> crc_;
};

}  // namespace

int ParseVersionDoc(std::string_view text, CVersionCfgMap& map, const std::atomic<bool>* abandon) {
  map.Clear();
  CJsonPtr root = ParseFirstValue(std::string(text));
  if (!root) {
    return FALSE;
  }
  if (!cJSON_IsObject(root.get())) {
    ReportBadDocument(text, L"parse_ver_err");
    return FALSE;
  }
  for (const cJSON* member = root->child; member != nullptr; member = member->next) {
    if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) {
      return FALSE;
    }
    if (member->string == nullptr || !cJSON_IsNumber(member)) {
      ReportBadDocument(text, L"parse_ver_err");
      return FALSE;
    }
    // A name is an ids string that clients register with and that goes into request bodies
    // and the log: bytes that are not UTF-8 would be changed on every one of those ways.
    if (!vvr::platform::IsValidUtf8(member->string)) {
      SmartLogW(L"ver config member name is not UTF-8, document refused.");
      ReportBadDocument(text, L"parse_ver_err");
      return FALSE;
    }
    auto item = std::make_shared<CVersionCfgItem>(member->string);
    // cJSON truncates toward zero and clamps to the int range.
    item->set_version(member->valueint);
    map.Insert(member->string, item);
  }
  return TRUE;
}

namespace {

// Bytes that make up a number or a literal: two such tokens with only white space between them
// stay apart in the stored form, so that it is no more readable than the document was.
bool IsWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

}  // namespace

std::string CompactVersionText(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  auto isSpace = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  size_t at = text.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
  std::string out;
  int depth = 0;
  bool inString = false;
  bool spaced = false;  // white space dropped since the last byte kept
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && at + 1 < text.size()) {
        out.push_back(text[++at]);
      } else if (c == '"') {
        inString = false;
        if (depth == 0) {
          break;  // a string as the whole document
        }
      }
      continue;
    }
    if (isSpace(c)) {
      spaced = !out.empty();
      continue;
    }
    if (depth == 0 && !out.empty() && !IsWordByte(out.back())) {
      break;  // the first value has ended
    }
    if (depth == 0 && !out.empty() && (spaced || !IsWordByte(c))) {
      break;  // a number or a literal as the whole document, and what follows it
    }
    if (spaced && !out.empty() && IsWordByte(out.back()) && IsWordByte(c)) {
      out.push_back(' ');
    }
    spaced = false;
    out.push_back(c);
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
      break;
    }
  }
  return out;
}

int ParseAllCfgDoc(std::string_view text, CAllCfgMap& map, std::vector<std::string>& added) {
  // The tree is declared first so that it is freed last: its many small blocks are then reused
  // by the next parse as they are, instead of being merged again by the free of the large copy
  // that would follow them.
  CJsonPtr root;
  std::string bytes(text);
  root = ParseFirstValue(bytes);
  if (!root) {
    return FALSE;
  }
  if (!cJSON_IsObject(root.get())) {
    ReportBadDocument(text, L"parse_cfg_err");
    return FALSE;
  }
  const cJSON* errnoItem = cJSON_GetObjectItemCaseSensitive(root.get(), "errno");
  int error = cJSON_IsNumber(errnoItem) ? errnoItem->valueint : -1;
  SmartLogW(L"all config errno=%d", error);
  if (error != 0) {
    return FALSE;
  }
  for (const cJSON* member = root->child; member != nullptr; member = member->next) {
    if (member->string == nullptr) {
      ReportBadDocument(text, L"parse_cfg_err");
      return FALSE;
    }
    if (std::strcmp(member->string, "errno") == 0) {
      continue;
    }
    auto [entry, inserted] = map.try_emplace(member->string);
    if (!PrintCompact(member, bytes, entry->second)) {
      if (inserted) {
        map.erase(entry);
      }
      return FALSE;  // out of memory
    }
    added.emplace_back(member->string);
    SmartLogA("add [%s] to all cfg", member->string);
  }
  return TRUE;
}

int ParseSlowCfgDoc(std::string_view text, CSlowCfgMap& map, bool fromCache) {
  // The reader walks a NUL-terminated text, so it ends at the first NUL. It decodes strings in
  // place in this private copy rather than on its own stack: that stack starts out unallocated
  // and its first push does arithmetic on a null pointer. The grammar, the events and the
  // error offsets are those of the default flags.
  SlowDocHandler handler(map, fromCache);  // freed after the copy, for the reason above
  std::string copy(text);
  rapidjson::Reader reader(nullptr, kSlowParseStackBytes);
  rapidjson::InsituStringStream stream(copy.data());
  rapidjson::ParseResult result = reader.Parse<rapidjson::kParseInsituFlag>(stream, handler);
  if (!result.IsError()) {
    SmartLogA("Parse Suc");
    return TRUE;
  }
  if (IsSmartLogOn()) {
    // From the caller's bytes: the copy has been written over.
    std::string near(text.substr(std::min(result.Offset(), text.size()), 10));
    SmartLogA("Error: %s at offset %ld near ' %s ...'", rapidjson::GetParseError_En(result.Code()),
              static_cast<long>(result.Offset()), near.c_str());
  }
  return FALSE;
}

void ReportBadDocument(std::string_view text, const wchar_t* action) {
  const wchar_t* reportKey = vvr::CurrentDeployment().reportKey;
  std::string key = vvr::platform::WideToUtf8(reportKey != nullptr ? reportKey : L"");
  std::string out;
  if (!BlowfishEncryptToBase64(text, key, out) || out.empty()) {
    return;
  }
  std::wstring extra = L"&ex1=";
  extra.reserve(extra.size() + out.size() + out.size() / 4);
  for (char c : out) {
    switch (c) {
      case '+':
        extra.append(L"%2b");
        break;
      case '/':
        extra.append(L"%2f");
        break;
      case '=':
        extra.append(L"%3d");
        break;
      default:
        extra.push_back(static_cast<wchar_t>(c));
        break;
    }
  }
  StatisticReporter::Report(action, extra.c_str(), TRUE, nullptr, nullptr);
}
