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
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/blowfish.h"
#include "base/file_util.h"
#include "base/json_tree.h"
#include "base/result_types.h"
#include "config/json_raw_stream.h"
#include "edition/edition.h"
#include "platform/text.h"
#include "stat/statistic_reporter.h"

namespace {

using vvr::config_internal::RawJsonStream;

// ---- The version document (cJSON) ----

using CJsonPtr = vvr::JsonTree;

// The first complete JSON value of `bytes`; whatever follows it is ignored. cJSON reads up to
// one byte past the length it is given when a value ends at the very end of the buffer, so it
// gets a private copy that ends in a NUL it may touch, never the caller's bytes. The tree owns
// copies of every string, so the copy is free for other use once parsed. On failure *offset is
// where the parse stopped.
CJsonPtr ParseFirstValue(const std::string& bytes, size_t* offset) {
  const char* end = nullptr;
  CJsonPtr root(cJSON_ParseWithLengthOpts(bytes.c_str(), bytes.size(), &end, 0));
  *offset = end != nullptr && end >= bytes.c_str() ? static_cast<size_t>(end - bytes.c_str()) : 0;
  return root;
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

// A number that RapidJSON reads as a 32-bit integer (signed or unsigned, the unsigned taken as
// the int of the same bits), which is how "errno" and "a" are read; nothing for a wider
// integer, a fraction or an exponent.
std::optional<int> Int32Value(std::string_view token) {
  const bool negative = !token.empty() && token.front() == '-';
  std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative) {
    if (value > uint64_t{1} << 31) {
      return std::nullopt;
    }
    return static_cast<int>(-static_cast<int64_t>(value));
  }
  if (value > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(static_cast<uint32_t>(value));
}

// Rebuilds the text of each top-level member while the reader walks the document, records the
// "crc32" states and checksums, and applies everything to the slow map once the root object
// has closed, so that a document cut short changes nothing. The text is the member's value as
// the document writes it, without its white space: numbers and string literals are copied
// from the document's bytes, so a value read back from the cache is the value received.
class SlowDocHandler {
 public:
  SlowDocHandler(RawJsonStream& stream, CSlowCfgMap& map, bool fromCache, CfgDocReading* reading)
      : stream_(stream), map_(map), fromCache_(fromCache), reading_(reading) {}
  SlowDocHandler(const SlowDocHandler&) = delete;
  SlowDocHandler& operator=(const SlowDocHandler&) = delete;

  bool StartObject() { return StartContainer('{', kAfterObjectStart); }
  bool StartArray() { return StartContainer('[', kAfterArrayStart); }

  bool Key(const char*, rapidjson::SizeType, bool) {
    std::string_view key = stream_.decoded();
    if (!vvr::platform::IsValidUtf8(key)) {
      return false;
    }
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
      buffer_.Append(stream_.string_literal());
      buffer_.Put(':');
    }
    return true;
  }

  bool String(const char*, rapidjson::SizeType, bool) {
    std::string_view value = stream_.decoded();
    if (!vvr::platform::IsValidUtf8(value) || !BeginValue(false)) {
      return false;
    }
    state_ = kAfterScalar;
    buffer_.Append(stream_.string_literal());
    if (IsCrcField("o")) {
      crc_[keyPath_[1]].o.assign(value);
    }
    return EndValue();
  }

  bool RawNumber(const char*, rapidjson::SizeType, bool) {
    std::string_view token = stream_.number();
    if (std::optional<int> value = Int32Value(token)) {
      return Int32(*value, [&] { buffer_.Append(token); });
    }
    return Scalar([&] { buffer_.Append(token); });
  }
  bool Bool(bool value) {
    return Scalar([&] { buffer_.Append(value ? "true" : "false"); });
  }
  bool Null() {
    return Scalar([&] { buffer_.Append("null"); });
  }
  // The numbers-as-strings flag sends every number to RawNumber.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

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

  // Whether the walk stopped because the members held could never be cached.
  bool too_large() const { return tooLarge_; }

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
      if (reading_ != nullptr) {
        reading_->errnos.push_back(value);
      }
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
      // What is held until the root closes is bounded by what a cache file may hold: beyond
      // that the answer could never be stored, and reading on would only cost memory.
      heldBytes_ += keyPath_[0].size() + buffer_.view().size() + 4;
      if (heldBytes_ >= kMaxWholeFileSize) {
        tooLarge_ = true;
        return false;
      }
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
      if (reading_ != nullptr) {
        reading_->taken.push_back(key);
      }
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

  RawJsonStream& stream_;
  size_t heldBytes_ = 0;
  bool tooLarge_ = false;
  std::map<std::string, std::string> topLevel_;  // first text of each key wins
  int state_ = kStart;
  int depth_ = 0;
  TextBuffer buffer_;
  std::vector<std::string> keyPath_;  // one key per open object that has seen a key
  // What the first key of the path is, kept as it changes: every value asks.
  enum { kOtherKey, kErrnoKey, kCrc32Key } firstKey_ = kOtherKey;
  CSlowCfgMap& map_;
  const bool fromCache_;
  CfgDocReading* const reading_;
  std::map<std::string, CrcRecord> crc_;
};

}  // namespace

int ParseVersionDoc(std::string_view text, CVersionCfgMap& map, const std::atomic<bool>* abandon,
                    CfgDocError* error) {
  CfgDocError unused;
  CfgDocError& found = error != nullptr ? *error : unused;
  found = CfgDocError();
  map.Clear();
  size_t offset = 0;
  CJsonPtr root = ParseFirstValue(std::string(text), &offset);
  if (!root) {
    found.kind = CfgDocError::Kind::kNotJson;
    found.offset = offset;
    return FALSE;
  }
  if (!cJSON_IsObject(root.get())) {
    found.kind = CfgDocError::Kind::kBadForm;
    return FALSE;
  }
  for (const cJSON* member = root->child; member != nullptr; member = member->next) {
    if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) {
      found.kind = CfgDocError::Kind::kStopped;
      return FALSE;
    }
    if (member->string == nullptr || !cJSON_IsNumber(member)) {
      found.kind = CfgDocError::Kind::kBadForm;
      found.text = member->string != nullptr ? member->string : "";
      return FALSE;
    }
    // A name is an ids string that clients register with and that goes into request bodies
    // and the log: bytes that are not UTF-8 would be changed on every one of those ways.
    if (!vvr::platform::IsValidUtf8(member->string)) {
      found.kind = CfgDocError::Kind::kNotUtf8;
      found.text = member->string;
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

int ParseSlowCfgDoc(std::string_view text, CSlowCfgMap& map, bool fromCache,
                    CfgDocReading* reading) {
  // The reader has always walked a NUL-terminated text, so the document ends at its first NUL.
  // The grammar, the events and the error offsets are those of the default flags; numbers come
  // as their text (see RawJsonStream).
  RawJsonStream stream(text.substr(0, std::min(text.find('\0'), text.size())));
  SlowDocHandler handler(stream, map, fromCache, reading);
  rapidjson::Reader reader(nullptr, kSlowParseStackBytes);
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  if (!result.IsError()) {
    return TRUE;
  }
  if (reading != nullptr) {
    reading->error.kind =
        handler.too_large() ? CfgDocError::Kind::kTooLarge : CfgDocError::Kind::kParse;
    reading->error.offset = result.Offset();
    reading->error.text = rapidjson::GetParseError_En(result.Code());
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
