#include "platform/ini.h"

#include <cstddef>
#include <cstdint>

#include "platform/text.h"

namespace vvr::platform {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

char FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) {
      return false;
    }
  }
  return true;
}

enum class LineKind { kBlank, kComment, kHeader, kEntry };

// One line, as offsets into the text so that edits can splice around it.
struct Line {
  size_t begin = 0;    // first byte of the line
  size_t end = 0;      // one past its content: before the CR LF, the LF or a final CR
  size_t next = 0;     // first byte of the following line; the text's size after the last
  bool ended = false;  // the line has its LF
  LineKind kind = LineKind::kBlank;
  std::string_view name;   // a header's section name; an entry's key, or its whole trimmed text
  bool hasEquals = false;  // an entry with '=': a key
  size_t valueBegin = 0;   // a key's trimmed value, [valueBegin, valueEnd)
  size_t valueEnd = 0;
};

// Walks the text line by line without holding more than one line, so that a hostile file of
// millions of empty lines costs no memory.
class LineReader {
 public:
  explicit LineReader(std::string_view text)
      : text_(text),
        pos_(text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0) {}

  bool Next(Line* line) {
    if (pos_ >= text_.size()) {
      return false;
    }
    *line = Line();
    line->begin = pos_;
    size_t lineFeed = text_.find('\n', pos_);
    if (lineFeed == std::string_view::npos) {
      line->end = text_.size();
      line->next = text_.size();
    } else {
      line->end = lineFeed;
      line->next = lineFeed + 1;
      line->ended = true;
    }
    if (line->end > line->begin && text_[line->end - 1] == '\r') {
      --line->end;
    }
    pos_ = line->next;
    Classify(line);
    return true;
  }

 private:
  void Classify(Line* line) const {
    size_t start = line->begin;
    while (start < line->end && IsBlank(text_[start])) {
      ++start;
    }
    if (start == line->end) {
      line->kind = LineKind::kBlank;
      return;
    }
    std::string_view content = text_.substr(start, line->end - start);
    if (content.front() == ';') {
      line->kind = LineKind::kComment;
      return;
    }
    if (content.front() == '[') {
      size_t close = content.rfind(']');
      if (close != std::string_view::npos) {
        line->kind = LineKind::kHeader;
        line->name = content.substr(1, close - 1);
        return;
      }
      // A '[' without ']' is no header: the line is an ordinary entry.
    }
    line->kind = LineKind::kEntry;
    size_t equals = content.find('=');
    size_t nameEnd = equals == std::string_view::npos ? content.size() : equals;
    while (nameEnd > 0 && IsBlank(content[nameEnd - 1])) {
      --nameEnd;
    }
    line->name = content.substr(0, nameEnd);
    if (equals == std::string_view::npos) {
      return;
    }
    line->hasEquals = true;
    size_t valueBegin = start + equals + 1;
    size_t valueEnd = line->end;
    while (valueBegin < valueEnd && IsBlank(text_[valueBegin])) {
      ++valueBegin;
    }
    while (valueEnd > valueBegin && IsBlank(text_[valueEnd - 1])) {
      --valueEnd;
    }
    line->valueBegin = valueBegin;
    line->valueEnd = valueEnd;
  }

  std::string_view text_;
  size_t pos_;
};

std::string_view ValueOf(std::string_view text, const Line& line) {
  return text.substr(line.valueBegin, line.valueEnd - line.valueBegin);
}

std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

bool IsKey(const Line& line, std::string_view key) {
  return line.kind == LineKind::kEntry && line.hasEquals && SameName(line.name, key);
}

// Calls visit(line) for every line of the first section named `section`, header excluded, and
// returns that header; empty when there is no such section.
template <typename Visit>
std::optional<Line> ForEachLineOfSection(std::string_view text, std::string_view section,
                                         Visit visit) {
  LineReader reader(text);
  Line line;
  std::optional<Line> header;
  while (reader.Next(&line)) {
    if (line.kind == LineKind::kHeader) {
      if (header) {
        break;  // the first section of that name has ended; duplicates are never read
      }
      if (SameName(line.name, section)) {
        header = line;
      }
      continue;
    }
    if (header) {
      if (!visit(line)) {
        break;
      }
    }
  }
  return header;
}

// The line end new lines get: the one the file's first line has, LF when it has none.
std::string_view LineEndOf(std::string_view text) {
  size_t lineFeed = text.find('\n');
  if (lineFeed != std::string_view::npos && lineFeed > 0 && text[lineFeed - 1] == '\r') {
    return "\r\n";
  }
  return "\n";
}

// What has to go before a new line placed right after `tail`, the text up to that point: its
// missing line end. A lone CR left at the end only needs its LF.
std::string_view EndingFor(std::string_view tail, std::string_view lineEnd) {
  if (tail.empty() || tail.back() == '\n') {
    return {};
  }
  return tail.back() == '\r' ? std::string_view("\n") : lineEnd;
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> IniGetValue(std::string_view text, std::string_view section,
                                       std::string_view key) {
  std::optional<std::string> found;
  ForEachLineOfSection(text, section, [&](const Line& line) {
    if (IsKey(line, key)) {
      found = std::string(Unquote(ValueOf(text, line)));
      return false;
    }
    return true;
  });
  return found;
}

std::vector<std::string> IniGetSection(std::string_view text, std::string_view section) {
  std::vector<std::string> entries;
  ForEachLineOfSection(text, section, [&](const Line& line) {
    if (line.kind == LineKind::kEntry) {
      std::string entry(line.name);
      if (line.hasEquals) {
        entry += '=';
        entry += ValueOf(text, line);
      }
      entries.push_back(std::move(entry));
    }
    return true;
  });
  return entries;
}

bool IniCanStore(std::string_view section, std::string_view key, std::string_view value) {
  if (HasLineBreakOrNul(section) || HasLineBreakOrNul(key) || HasLineBreakOrNul(value)) {
    return false;
  }
  if (key.find('=') != std::string_view::npos) {
    return false;
  }
  if (!key.empty() &&
      (key.front() == ';' || key.front() == '[' || IsBlank(key.front()) || IsBlank(key.back()))) {
    return false;
  }
  return true;
}

std::optional<std::string> IniSetValue(std::string_view text, std::string_view section,
                                       std::string_view key, std::string_view value) {
  if (!IniCanStore(section, key, value)) {
    return std::nullopt;
  }
  std::optional<Line> present;
  std::optional<Line> lastEntry;
  std::optional<Line> header = ForEachLineOfSection(text, section, [&](const Line& line) {
    if (IsKey(line, key)) {
      present = line;
      return false;
    }
    if (line.kind == LineKind::kEntry) {
      lastEntry = line;
    }
    return true;
  });

  std::string out;
  if (present) {
    if (ValueOf(text, *present) == value) {
      return std::string(text);
    }
    out.reserve(text.size() + value.size());
    out.append(text.substr(0, present->valueBegin));
    out.append(value);
    out.append(text.substr(present->valueEnd));
    return out;
  }

  std::string_view lineEnd = LineEndOf(text);
  std::string entry;
  entry.reserve(key.size() + value.size() + 1 + lineEnd.size());
  entry.append(key).append("=").append(value).append(lineEnd);

  if (header) {
    size_t at = (lastEntry ? *lastEntry : *header).next;
    std::string_view before = text.substr(0, at);
    out.reserve(text.size() + entry.size() + lineEnd.size());
    out.append(before);
    out.append(EndingFor(before, lineEnd));
    out.append(entry);
    out.append(text.substr(at));
    return out;
  }

  size_t bodyBegin =
      text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  out.reserve(text.size() + section.size() + entry.size() + 2 + 2 * lineEnd.size());
  out.append(text);
  out.append(EndingFor(text.substr(bodyBegin), lineEnd));
  out.append("[").append(section).append("]").append(lineEnd);
  out.append(entry);
  return out;
}

std::string IniDeleteValue(std::string_view text, std::string_view section, std::string_view key) {
  std::string out;
  size_t kept = 0;  // text before this offset has been dealt with
  bool deletedAny = false;
  ForEachLineOfSection(text, section, [&](const Line& line) {
    if (IsKey(line, key)) {
      out.append(text.substr(kept, line.begin - kept));
      kept = line.next;
      deletedAny = true;
    }
    return true;
  });
  if (!deletedAny) {
    return std::string(text);
  }
  out.append(text.substr(kept));
  return out;
}

std::string IniDeleteSection(std::string_view text, std::string_view section) {
  std::string out;
  size_t kept = 0;
  bool deleting = false;
  bool deletedAny = false;
  LineReader reader(text);
  Line line;
  while (reader.Next(&line)) {
    if (line.kind != LineKind::kHeader) {
      continue;
    }
    bool match = SameName(line.name, section);
    if (match && !deleting) {
      out.append(text.substr(kept, line.begin - kept));
      deleting = true;
      deletedAny = true;
    } else if (!match && deleting) {
      kept = line.begin;
      deleting = false;
    }
  }
  if (!deletedAny) {
    return std::string(text);
  }
  if (!deleting) {
    out.append(text.substr(kept));
  }
  return out;
}

namespace {

constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

uint32_t Utf16LeUnit(std::string_view bytes, size_t i) {
  return static_cast<uint8_t>(bytes[2 * i]) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[2 * i + 1])) << 8);
}

// Whether UTF-16LE `bytes` hold whole code units, every surrogate paired, and no NUL: then the
// conversions to UTF-8 and back give the same bytes.
bool IsCleanUtf16Le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) {
    return false;
  }
  const size_t units = bytes.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t unit = Utf16LeUnit(bytes, i);
    if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
      return false;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units) {
        return false;
      }
      uint32_t low = Utf16LeUnit(bytes, i + 1);
      if (low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      ++i;
    }
  }
  return true;
}

}  // namespace

std::optional<IniFileText> IniDecodeFile(std::string_view bytes) {
  IniFileText file;
  if (bytes.substr(0, kUtf16LeMark.size()) == kUtf16LeMark) {
    std::string_view body = bytes.substr(kUtf16LeMark.size());
    if (!IsCleanUtf16Le(body)) {
      return std::nullopt;
    }
    file.text = WideToUtf8(Utf16LeToWide(body));
    file.encoding = IniEncoding::kUtf16Le;
    return file;
  }
  if (bytes.substr(0, kUtf16BeMark.size()) == kUtf16BeMark ||
      bytes.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  file.text = std::string(bytes);
  return file;
}

std::string IniEncodeFile(std::string_view text, IniEncoding encoding) {
  if (encoding == IniEncoding::kUtf16Le) {
    return std::string(kUtf16LeMark) + WideToUtf16Le(Utf8ToWide(text));
  }
  return std::string(text);
}

}  // namespace vvr::platform
