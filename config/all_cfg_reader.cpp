// The reader of the all configuration: one pass of RapidJSON's event reader over the answer,
// which keeps each member's value as the back end wrote it, only without its insignificant
// white space. Members are held back in one flat buffer until the document has closed, so that
// an answer that fails anywhere (a bad "errno", a cut, a text that is not UTF-8) stores nothing,
// and what one answer costs stays close to the size of its compact text.

#include <rapidjson/reader.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_util.h"
#include "base/log.h"
#include "base/result_types.h"
#include "config/config_docs.h"
#include "config/json_raw_stream.h"
#include "platform/text.h"
#include "stat/statistic_reporter.h"

namespace {

using vvr::config_internal::RawJsonStream;

// Deeper values fail as text that is not JSON, as they always have; the reader runs on its own
// stack, so the bound is not there for the call stack's sake.
constexpr int kMaxAllNesting = 1000;

// Whether a number token whose value no double holds is at least 1 in magnitude (too large)
// rather than below it (too small): the place of its first significant digit decides.
bool AtLeastOne(std::string_view token) {
  size_t at = token.front() == '-' ? 1 : 0;
  long long place = 0;  // decimal exponent of the first significant digit, before "e"
  bool found = false;
  long long integerDigits = 0;
  for (; at < token.size() && token[at] >= '0' && token[at] <= '9'; ++at) {
    if (found || token[at] != '0') {
      if (!found) {
        found = true;
        place = 0;
      }
      ++integerDigits;
    }
  }
  if (found) {
    place = integerDigits - 1;
  }
  if (at < token.size() && token[at] == '.') {
    for (++at; at < token.size() && token[at] >= '0' && token[at] <= '9'; ++at) {
      --place;
      if (!found && token[at] != '0') {
        found = true;
        break;
      }
    }
    while (at < token.size() && token[at] >= '0' && token[at] <= '9') {
      ++at;
    }
  }
  if (!found) {
    return false;  // zero
  }
  long long exponent = 0;
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    bool negative = at < token.size() && token[at] == '-';
    if (at < token.size() && (token[at] == '-' || token[at] == '+')) {
      ++at;
    }
    for (; at < token.size(); ++at) {
      if (exponent < (1LL << 40)) {
        exponent = exponent * 10 + (token[at] - '0');
      }
    }
    exponent = negative ? -exponent : exponent;
  }
  return place + exponent >= 0;
}

// A number's value as an int, as the "errno" member has always been read: the double truncated
// toward zero and clamped to the int range.
int IntValue(std::string_view token) {
  double value = 0;
  std::from_chars_result read = std::from_chars(token.data(), token.data() + token.size(), value);
  if (read.ec == std::errc::result_out_of_range) {
    if (!AtLeastOne(token)) {
      return 0;
    }
    return token.front() == '-' ? INT_MIN : INT_MAX;
  }
  if (read.ec != std::errc()) {
    return -1;
  }
  if (value >= static_cast<double>(INT_MAX)) {
    return INT_MAX;
  }
  if (value <= static_cast<double>(INT_MIN)) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

// Why a walk stopped before the document's end.
enum class Refusal {
  kNone,
  kNotUtf8,   // a name or a text value that is not UTF-8: a bad document
  kTooLarge,  // more than any cache file may hold
};

// Collects the members of the root object with the compact text of each value. The texts are
// written from the stream's own bytes: numbers and string literals as they stand in the
// answer, the structure between them without white space.
class AllDocHandler {
 public:
  explicit AllDocHandler(RawJsonStream& stream) : stream_(stream) {}
  AllDocHandler(const AllDocHandler&) = delete;
  AllDocHandler& operator=(const AllDocHandler&) = delete;

  bool StartObject() {
    if (depth_ == 0) {
      rootIsObject_ = true;
      depth_ = 1;
      return true;
    }
    return Open('{');
  }
  bool StartArray() {
    if (depth_ == 0) {
      rootIsObject_ = false;
    }
    return Open('[');
  }
  bool EndObject(rapidjson::SizeType) { return Close('}'); }
  bool EndArray(rapidjson::SizeType) { return Close(']'); }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (!CheckText(text, length)) {
      return false;
    }
    if (!InRoot()) {
      return true;
    }
    if (depth_ == 1) {
      // A name ends at a NUL, as every text written from it does.
      name_.assign(text, strnlen(text, length));
      const bool isErrno = name_ == "errno";
      errnoValue_ = isErrno && !errnoSeen_;
      errnoSeen_ = errnoSeen_ || isErrno;
      skipping_ = isErrno;  // no "errno" member is an entry
      return true;
    }
    if (!skipping_) {
      Separate();
      text_.append(stream_.string_literal());
      text_.push_back(':');
      needComma_ = false;
    }
    return Fits();
  }

  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (!CheckText(text, length)) {
      return false;
    }
    return Scalar(stream_.string_literal(), -1);
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) {
    std::string_view token = stream_.number();
    return Scalar(token, errnoValue_ && depth_ == 1 ? IntValue(token) : -1);
  }
  bool Bool(bool value) { return Scalar(value ? "true" : "false", -1); }
  bool Null() { return Scalar("null", -1); }
  // The numbers-as-strings flag sends every number to RawNumber.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool root_is_object() const { return rootIsObject_; }
  int errno_value() const { return errno_; }
  Refusal refusal() const { return refusal_; }

  // Calls `use(name, text)` for each member in document order.
  template <typename Use>
  void ForEachMember(Use use) const {
    for (size_t at = 0; at < staged_.size();) {
      std::string_view name = Field(at);
      std::string_view text = Field(at);
      use(name, text);
    }
  }

 private:
  // Whether the walk is inside the root object, where members are collected. Anything else
  // the first value holds is only walked, so that the reader can tell a root of another kind
  // from text that is not JSON.
  bool InRoot() const { return rootIsObject_; }

  bool Open(char bracket) {
    if (depth_ >= kMaxAllNesting) {
      return false;
    }
    ++depth_;
    if (InRoot() && !skipping_) {
      Separate();
      text_.push_back(bracket);
      needComma_ = false;
    }
    return Fits();
  }

  bool Close(char bracket) {
    --depth_;
    if (!InRoot() || depth_ == 0) {
      return true;
    }
    if (!skipping_) {
      text_.push_back(bracket);
      needComma_ = true;
    }
    return depth_ == 1 ? EndMember() : true;
  }

  // `errnoValue` is the number's int value when it is the first "errno", else unused.
  bool Scalar(std::string_view literal, int errnoValue) {
    if (!InRoot()) {
      return true;
    }
    if (depth_ == 1 && errnoValue_) {
      // The first "errno" is the one that counts; a value that is no number reads as -1.
      errno_ = errnoValue;
      errnoValue_ = false;
    }
    if (!skipping_) {
      Separate();
      text_.append(literal);
      needComma_ = true;
    }
    return depth_ == 1 ? EndMember() : Fits();
  }

  void Separate() {
    if (needComma_) {
      text_.push_back(',');
    }
  }

  // A member's value is complete: hold it back with its name.
  bool EndMember() {
    errnoValue_ = false;
    needComma_ = false;
    if (skipping_) {
      skipping_ = false;
      return true;
    }
    if (!Fits()) {
      return false;
    }
    cacheBytes_ += name_.size() + text_.size() + 4;
    PutField(name_);
    PutField(text_);
    text_.clear();
    return true;
  }

  // What the members read so far add to the cache file at least: each name quoted, a colon,
  // its text and a comma. Once that reaches the file limit the answer can never be stored, and
  // reading on would only cost memory.
  bool Fits() {
    if (cacheBytes_ + name_.size() + text_.size() + 4 < kMaxWholeFileSize) {
      return true;
    }
    refusal_ = Refusal::kTooLarge;
    return false;
  }

  bool CheckText(const char* text, size_t length) {
    if (vvr::platform::IsValidUtf8(std::string_view(text, length))) {
      return true;
    }
    refusal_ = Refusal::kNotUtf8;
    return false;
  }

  void PutField(std::string_view field) {
    const auto length = static_cast<uint32_t>(field.size());
    staged_.append(reinterpret_cast<const char*>(&length), sizeof(length));
    staged_.append(field);
  }
  std::string_view Field(size_t& at) const {
    uint32_t length;
    std::memcpy(&length, staged_.data() + at, sizeof(length));
    std::string_view field(staged_.data() + at + sizeof(length), length);
    at += sizeof(length) + length;
    return field;
  }

  RawJsonStream& stream_;
  int depth_ = 0;
  bool rootIsObject_ = false;
  bool skipping_ = false;    // the current member is not an entry
  bool errnoValue_ = false;  // the value now coming is the first "errno"'s
  bool errnoSeen_ = false;
  int errno_ = -1;  // as when the document has no "errno"
  bool needComma_ = false;
  Refusal refusal_ = Refusal::kNone;
  size_t cacheBytes_ = sizeof("{\"errno\":0}") - 1;
  std::string name_;    // of the member being read
  std::string text_;    // its value so far
  std::string staged_;  // the members read, each name and text behind its 32-bit length
};

}  // namespace

int ParseAllCfgDoc(std::string_view text, CAllCfgMap& map, std::vector<std::string>& added) {
  RawJsonStream stream(text);
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    stream.Skip(kByteOrderMark.size());
  }
  AllDocHandler handler(stream);
  rapidjson::Reader reader;
  // Iterative: a deep value costs the reader's own stack, not the network thread's. Whatever
  // follows the first value is not read.
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  switch (handler.refusal()) {
    case Refusal::kNotUtf8:
      SmartLogW(L"all config has text that is not UTF-8, not stored.");
      ReportBadDocument(text, L"parse_cfg_err");
      return FALSE;
    case Refusal::kTooLarge: {
      SmartLogW(L"all config too large to cache (%u bytes or more), not stored.",
                static_cast<unsigned>(kMaxWholeFileSize));
      wchar_t extra[48];
      swprintf(extra, 48, L"&ex1=%u", static_cast<unsigned>(text.size()));
      StatisticReporter::Report(L"cc_cfg_len", extra);
      return FALSE;
    }
    case Refusal::kNone:
      break;
  }
  if (result.IsError()) {
    return FALSE;  // not JSON: no report, as for any text a server may send by mistake
  }
  if (!handler.root_is_object()) {
    ReportBadDocument(text, L"parse_cfg_err");
    return FALSE;
  }
  SmartLogW(L"all config errno=%d", handler.errno_value());
  if (handler.errno_value() != 0) {
    return FALSE;
  }
  size_t count = 0;
  handler.ForEachMember([&](std::string_view, std::string_view) { ++count; });
  added.reserve(added.size() + count);
  handler.ForEachMember([&](std::string_view name, std::string_view value) {
    auto [entry, inserted] = map.try_emplace(std::string(name));
    entry->second.assign(value);
    added.push_back(entry->first);
    SmartLogA("add [%s] to all cfg", entry->first.c_str());
  });
  return TRUE;
}

namespace {

// A name as cJSON's printer writes it: the quotation mark, the reverse solidus and the control
// characters escaped (the usual short forms, else \u and four lower-case digits), every other
// byte as it is. A name ends at a NUL, as cJSON's do.
void AppendPrintedName(std::string& out, const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : std::string_view(name.c_str())) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (byte < 0x20) {
          const char unicode[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
          out.append(unicode, sizeof(unicode));
        } else {
          out.push_back(c);
        }
        break;
    }
  }
  out.push_back('"');
}

}  // namespace

std::string WriteAllCfgCache(
    const CAllCfgMap& map,
    const std::function<bool(const std::string& ids, const std::string& text)>& keep) {
  size_t size = sizeof("{\"errno\":0}");
  for (const auto& [ids, text] : map) {
    size += ids.size() + text.size() + 4;
  }
  std::string out;
  out.reserve(size);
  out.append("{\"errno\":0");
  for (const auto& [ids, text] : map) {
    if (!keep(ids, text)) {
      continue;
    }
    out.push_back(',');
    AppendPrintedName(out, ids);
    out.push_back(':');
    out.append(text);
  }
  out.push_back('}');
  return out;
}
