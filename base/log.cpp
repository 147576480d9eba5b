#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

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
    if (c == '\n') {
      bytes.push_back('\r');
    }
    bytes.push_back(c);
  }
  return bytes;
}

}  // namespace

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
  if (buffer_.size() > kMaxBufferedLines) {
    Flush();
  }
  return buffer_.size();
}

int CSmartLogger::Flush() {
  _BaseModule::CAutoLocker guard(&lock_);
  int opened = 0;
  std::wstring folder = filePath_;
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
  SmartLogger().Write(std::wstring(text, static_cast<size_t>(length)));
}

namespace {

void WriteNarrow(char* text, size_t capacity, const char* format, va_list arguments) {
  int length = vsnprintf(text, capacity, format, arguments);
  if (length < 0 || static_cast<size_t>(length) >= capacity) {
    return;
  }
  SmartLogger().Write(
      vvr::platform::AnsiToWide(std::string_view(text, static_cast<size_t>(length))));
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
