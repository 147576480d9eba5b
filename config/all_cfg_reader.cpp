// The reader of the all configuration: RapidJSON's event reader over the answer, which keeps
// each member's value as the back end wrote it, only without its insignificant white space.
// A first pass decides whether anything may be stored, so that an answer that fails anywhere
// (a bad "errno", a cut, a text that is not UTF-8) stores nothing; a second pass stores. No
// tree is built: what one answer costs beyond its own bytes is the text of one member at a
// time. The cache file's text is written here too, in the form it has always had.

#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/file_util.h"
#include "base/result_types.h"
#include "config/config_docs.h"
#include "config/json_raw_stream.h"
#include "platform/text.h"

namespace {

using vvr::config_internal::RawJsonStream;

// Deeper values fail as text that is not JSON, as they always have. The reader recurses once
// per level, so the bound also keeps a hostile answer from running the thread's stack out.
constexpr int kMaxAllNesting = 1000;

// Whether a number token whose value no double holds is at least 1 in magnitude (too large)
// rather than below it (too small): the place of its first significant digit decides.
bool AtLeastOne(std::string_view token) {
  auto digit = [&](size_t at) { return at < token.size() && token[at] >= '0' && token[at] <= '9'; };
  size_t at = token.front() == '-' ? 1 : 0;
  long long place = -1;  // decimal exponent of the first significant digit, before "e"
  bool found = false;
  for (; digit(at); ++at) {
    found = found || token[at] != '0';
    place += found ? 1 : 0;
  }
  if (at < token.size() && token[at] == '.') {
    ++at;
    for (long long position = 1; digit(at); ++at, ++position) {
      if (!found && token[at] != '0') {
        found = true;
        place = -position;
      }
    }
  }
  if (!found) {
    return false;  // zero
  }
  long long exponent = 0;
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    const bool negative = at < token.size() && token[at] == '-';
    if (at < token.size() && (token[at] == '-' || token[at] == '+')) {
      ++at;
    }
    for (; digit(at); ++at) {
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
  // Each complete member goes to `sink`; without one, members are only counted, which is all
  // the first of the two passes needs.
  using Sink = std::function<void(std::string_view name, std::string_view text)>;
  AllDocHandler(RawJsonStream& stream, const Sink* sink) : stream_(stream), sink_(sink) {}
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

  bool Key(const char*, rapidjson::SizeType, bool) {
    std::string_view key = stream_.decoded();
    if (!CheckText(key)) {
      return false;
    }
    if (!InRoot()) {
      return true;
    }
    if (depth_ == 1) {
      // A name ends at a NUL, as every text written from it does.
      name_.assign(key.substr(0, std::min(key.find('\0'), key.size())));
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

  bool String(const char*, rapidjson::SizeType, bool) {
    if (!CheckText(stream_.decoded())) {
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

  size_t member_count() const { return members_; }
  // The bytes of the members' records in a map's block.
  size_t member_bytes() const { return memberBytes_; }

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
    memberBytes_ += vvr::config_internal::RecordSize(name_, text_);
    ++members_;
    if (sink_ != nullptr) {
      (*sink_)(name_, text_);
    }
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

  bool CheckText(std::string_view text) {
    if (vvr::platform::IsValidUtf8(text)) {
      return true;
    }
    refusal_ = Refusal::kNotUtf8;
    return false;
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
  std::string name_;  // of the member being read
  std::string text_;  // its value so far
  const Sink* const sink_;
  size_t members_ = 0;
  size_t memberBytes_ = 0;
};

}  // namespace

int ParseAllCfgDoc(std::string_view text, CAllCfgBatch& batch, CfgDocReading* reading) {
  CfgDocReading unused;
  CfgDocReading& found = reading != nullptr ? *reading : unused;
  auto fail = [&](CfgDocError::Kind kind, size_t offset) {
    found.error.kind = kind;
    found.error.offset = offset;
    return FALSE;
  };
  // Two passes over the answer: the first decides whether it may be stored at all and how much
  // room its members take, the second stores them. Holding the members back in between would
  // cost as much memory again as their text; a second pass costs only time, and far less than
  // a tree.
  auto walk = [&](const AllDocHandler::Sink* sink) {
    RawJsonStream stream(text);
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      stream.Skip(kByteOrderMark.size());
    }
    AllDocHandler handler(stream, sink);
    rapidjson::Reader reader;
    // Whatever follows the first value is not read. In place: see RawJsonStream.
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag |
                                rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseStopWhenDoneFlag;
    rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    return std::make_tuple(result.IsError(), result.Offset(), handler.refusal(),
                           handler.root_is_object(), handler.errno_value(), handler.member_count(),
                           handler.member_bytes());
  };
  auto [failed, offset, refusal, rootIsObject, error, members, bytes] = walk(nullptr);
  switch (refusal) {
    case Refusal::kNotUtf8:
      return fail(CfgDocError::Kind::kNotUtf8, offset);
    case Refusal::kTooLarge:
      return fail(CfgDocError::Kind::kTooLarge, offset);
    case Refusal::kNone:
      break;
  }
  if (failed) {
    return fail(CfgDocError::Kind::kNotJson, offset);
  }
  if (!rootIsObject) {
    return fail(CfgDocError::Kind::kBadForm, 0);
  }
  found.errnos.push_back(error);
  if (error != 0) {
    return fail(CfgDocError::Kind::kErrno, 0);
  }
  batch.Reserve(members, bytes);
  const AllDocHandler::Sink store = [&](std::string_view name, std::string_view value) {
    batch.Add(name, value);
  };
  walk(&store);
  return TRUE;
}

int ParseAllCfgDoc(std::string_view text, CAllCfgMap& map, std::vector<std::string>& added,
                   CfgDocReading* reading) {
  CAllCfgBatch batch;
  if (!ParseAllCfgDoc(text, batch, reading)) {
    return FALSE;
  }
  const CCfgNameList names = batch.TakeNames();
  added.reserve(added.size() + names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    added.emplace_back(names[i]);
  }
  map.Merge(std::move(batch));
  return TRUE;
}

namespace {

// A name as cJSON's printer writes it: the quotation mark, the reverse solidus and the control
// characters escaped (the usual short forms, else \u and four lower-case digits), every other
// byte as it is. A name ends at a NUL, as cJSON's do.
void AppendPrintedName(std::string& out, std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : name.substr(0, std::min(name.find('\0'), name.size()))) {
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

std::function<std::string_view()> AllCfgCachePieces(
    const CAllCfgMap& map, std::function<bool(std::string_view ids, std::string_view text)> keep) {
  // A piece is cut once it holds this much; a text at least this long goes out as a piece of
  // its own, straight from the map, instead of being copied.
  constexpr size_t kPieceBytes = 64 << 10;
  struct State {
    std::string buffer;
    std::string_view text;  // the text that goes out next, on its own
    size_t at = 0;          // the map's place to go on from
    bool started = false;
    bool ended = false;
  };
  auto state = std::make_shared<State>();
  return [&map, keep = std::move(keep), state]() -> std::string_view {
    if (!state->text.empty()) {
      return std::exchange(state->text, std::string_view());
    }
    std::string& buffer = state->buffer;
    buffer.clear();
    if (state->ended) {
      return {};
    }
    if (!state->started) {
      state->started = true;
      buffer.append("{\"errno\":0");
    }
    state->at = map.ForEachFrom(state->at, [&](std::string_view ids, std::string_view text) {
      if (!state->text.empty() || buffer.size() >= kPieceBytes) {
        return false;
      }
      if (keep(ids, text)) {
        buffer.push_back(',');
        AppendPrintedName(buffer, ids);
        buffer.push_back(':');
        if (text.size() >= kPieceBytes) {
          state->text = text;
        } else {
          buffer.append(text);
        }
      }
      return true;
    });
    if (state->text.empty() && buffer.size() < kPieceBytes) {
      // The walk reached the end: it stops early only for a full piece or a text of its own.
      buffer.push_back('}');
      state->ended = true;
    }
    return buffer;
  };
}

size_t AllCfgCacheBytes(
    const CAllCfgMap& map,
    const std::function<bool(std::string_view ids, std::string_view text)>& keep) {
  size_t size = sizeof("{\"errno\":0}") - 1;
  map.ForEach([&](std::string_view ids, std::string_view text) {
    if (keep(ids, text)) {
      size += CacheBytesOf(ids, text);
    }
  });
  return size;
}

std::string WriteAllCfgCache(
    const CAllCfgMap& map,
    const std::function<bool(std::string_view ids, std::string_view text)>& keep) {
  std::string out;
  out.reserve(AllCfgCacheBytes(map, keep));
  const std::function<std::string_view()> next = AllCfgCachePieces(map, keep);
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    out.append(piece);
  }
  return out;
}
