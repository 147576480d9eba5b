#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/no_destructor.h"

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/notices.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace vvr::internal {
std::atomic<int> smartLogOn{0};
}  // namespace vvr::internal

namespace {

constexpr size_t kMaxBufferedLines = 100;
constexpr size_t kLineChars = 512;

std::wstring Stamp() {
  vvr::platform::LocalTime now = vvr::platform::Clock().Now();
  wchar_t stamp[64];
  swprintf(stamp, sizeof(stamp) / sizeof(stamp[0]), L"%04d-%02d-%02d %02d:%02d:%02d ", now.year,
           now.month, now.day, now.hour, now.minute, now.second);
  return stamp;
}

// The bytes a text-mode stream of the "chs" locale would store: code page 936, and every line
// feed preceded by a carriage return (so a CR LF in the text becomes CR CR LF).
std::string FileBytes(const std::wstring& text) {
  std::string cp936 = vvr::platform::WideToCp936(text);
  std::string bytes;
  bytes.reserve(cp936.size() + cp936.size() / 16);
  for (char c : cp936) {
    // Looking at single bytes after the conversion works because the second byte of a code page
    // 936 character is 0x40 or above, so it can't be mistaken for a line feed.
    if (c == '\n') {
      bytes.push_back('\r');
    }
    bytes.push_back(c);
  }
  return bytes;
}

// Appends the escape of control character `c` (below U+0020): the C forms for tab, CR and LF,
// \xHH for the others.
template <typename String>
void AppendEscape(String* out, unsigned c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->push_back('\\');
  switch (c) {
    case '\t':
      out->push_back('t');
      return;
    case '\r':
      out->push_back('r');
      return;
    case '\n':
      out->push_back('n');
      return;
    default:
      out->push_back('x');
      out->push_back(kHex[(c >> 4) & 0xF]);
      out->push_back(kHex[c & 0xF]);
      return;
  }
}

template <typename String, typename View>
String EscapedText(View text) {
  String out;
  out.reserve(text.size());
  for (auto c : text) {
    auto code = static_cast<unsigned>(static_cast<std::make_unsigned_t<decltype(c)>>(c));
    if (code < 0x20) {
      AppendEscape(&out, code);
    } else if (c == '\\') {
      out.push_back('\\');
      out.push_back('\\');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The formatted line with its control characters escaped but for tabs and a final line feed:
// a line of the log is one line, whatever its arguments held.
std::wstring OneLine(std::wstring text) {
  bool ends = !text.empty() && text.back() == L'\n';
  size_t length = ends ? text.size() - 1 : text.size();
  bool clean = true;
  for (size_t i = 0; i < length && clean; ++i) {
    clean = static_cast<unsigned>(text[i]) >= 0x20 || text[i] == L'\t';
  }
  if (clean) {
    return text;
  }
  std::wstring out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < length; ++i) {
    auto code = static_cast<unsigned>(text[i]);
    if (code < 0x20 && text[i] != L'\t') {
      AppendEscape(&out, code);
    } else {
      out.push_back(text[i]);
    }
  }
  if (ends) {
    out.push_back(L'\n');
  }
  return out;
}

}  // namespace

std::wstring LogText(std::wstring_view text) {
  return EscapedText<std::wstring>(text);
}

std::string LogText(std::string_view text) {
  return EscapedText<std::string>(text);
}

CSmartLogger::~CSmartLogger() {
  Clear();
}

void CSmartLogger::Init(const std::wstring& dataDirectory) {
  std::wstring folder = vvr::platform::JoinPath(dataDirectory, L"Log");
  bool on = !dataDirectory.empty() &&
            vvr::platform::PathExists(vvr::platform::JoinPath(folder, L"VevovuRerera.log.on"));
  std::wstring host = vvr::platform::FileNameOf(vvr::platform::HostExecutablePath());
  {
    _BaseModule::CAutoLocker guard(&lock_);
    filePath_ =
        vvr::platform::JoinPath(folder, vvr::platform::ReplaceExtension(host, L"_cfgcenter.log"));
  }
  vvr::internal::smartLogOn.store(on ? 1 : 0, std::memory_order_release);
  // What the platform refuses on its own account (a FIFO in place of a file the service reads,
  // a trust file others could have written) has no caller to write its line.
  vvr::platform::SetNoticeHandler(
      [](const std::string& text) { SmartLogSizedA(text.size(), "%s", text.c_str()); });
}

size_t CSmartLogger::AddLine(const std::wstring& text) {
  _BaseModule::CAutoLocker guard(&lock_);
  std::wstring line = text;
  if (!line.empty() && line.back() != L'\n') {
    line.push_back(L'\n');
  }
  buffer_.push_back(Stamp() + line);
  // The 101st waiting line triggers the flush, which leaves the buffer empty, so that call returns
  // 0.
  if (buffer_.size() > kMaxBufferedLines) {
    Flush();
  }
  return buffer_.size();
}

int CSmartLogger::Flush() {
  _BaseModule::CAutoLocker guard(&lock_);
  int opened = 0;
  std::wstring folder = filePath_;
  // An empty path, as before Init, gives no folder: nothing is written and the lines are dropped
  // below.
  if (vvr::platform::RemoveLastComponent(&folder) && !folder.empty()) {
    if (!vvr::platform::IsDirectory(folder)) {
      vvr::platform::CreateDirectories(folder);
    }
    if (vvr::platform::IsDirectory(folder)) {
      std::wstring text;
      if (headerPending_) {
        text = L"\r\n================== Start Log:" + Stamp() + L" ==================\n";
      }
      for (const std::wstring& line : buffer_) {
        text += line;
      }
      if (vvr::platform::AppendFile(filePath_, FileBytes(text)).ok()) {
        opened = 1;
        // Cleared only after a successful append, so a failed first write leaves the header for
        // the next flush.
        headerPending_ = 0;
      }
    }
  }
  buffer_.clear();
  return opened;
}

void CSmartLogger::ResetForTesting() {
  _BaseModule::CAutoLocker guard(&lock_);
  buffer_.clear();
  filePath_.clear();
  headerPending_ = 1;
  vvr::internal::smartLogOn.store(0, std::memory_order_release);
}

void CSmartLogger::Clear() {
  _BaseModule::CAutoLocker guard(&lock_);
  buffer_.clear();
}

void CSmartLogger::Write(const std::wstring& text) {
  // AddLine and Flush take this lock again, which works because it is recursive; holding it across
  // both keeps another thread's Clear from dropping the line in between.
  _BaseModule::CAutoLocker guard(&lock_);
  AddLine(text);
  Flush();
  Clear();
}

CSmartLogger& SmartLogger() {
  // Never destroyed: report threads may still log while the process exits.
  static vvr::NoDestructor<CSmartLogger> logger;
  return *logger;
}

void SmartLogWFormatted(const wchar_t* format, ...) {
  wchar_t text[kLineChars];
  va_list arguments;
  va_start(arguments, format);
  int length = vswprintf(text, kLineChars, format, arguments);
  va_end(arguments);
  if (length < 0 || static_cast<size_t>(length) >= kLineChars) {
    return;
  }
  SmartLogger().Write(OneLine(std::wstring(text, static_cast<size_t>(length))));
}

namespace {

void WriteNarrow(char* text, size_t capacity, const char* format, va_list arguments) {
  int length = vsnprintf(text, capacity, format, arguments);
  if (length < 0 || static_cast<size_t>(length) >= capacity) {
    return;
  }
  SmartLogger().Write(
      OneLine(vvr::platform::AnsiToWide(std::string_view(text, static_cast<size_t>(length)))));
}

}  // namespace

void SmartLogA(const char* format, ...) {
  if (!IsSmartLogOn()) {
    return;
  }
  char text[kLineChars];
  va_list arguments;
  va_start(arguments, format);
  WriteNarrow(text, sizeof(text), format, arguments);
  va_end(arguments);
}

void SmartLogSizedA(size_t n, const char* format, ...) {
  if (!IsSmartLogOn()) {
    return;
  }
  std::string text(n + 20, '\0');
  va_list arguments;
  va_start(arguments, format);
  WriteNarrow(text.data(), text.size(), format, arguments);
  va_end(arguments);
}
