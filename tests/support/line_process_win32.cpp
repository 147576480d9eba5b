// The child process on Windows: CreateProcessW with its standard streams on anonymous pipes.
// Anonymous pipes cannot be waited on, so a read with a deadline peeks at both output pipes
// and sleeps briefly while neither has anything.

#include "tests/support/line_process.h"

#include "platform/win32/windows_headers.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace vvr::testing {

namespace {

using Clock = std::chrono::steady_clock;

void CloseOne(void** handle) {
  if (*handle != nullptr) {
    CloseHandle(*handle);
    *handle = nullptr;
  }
}

// One argument quoted the way the C runtime's command-line parser takes it apart again:
// backslashes are literal except before a quote, where they and the quote are escaped.
std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// A program named without a folder is the one beside this test executable.
std::wstring ProgramPath(const std::string& program) {
  std::wstring path = platform::Utf8ToWide(program);
  if (path.find_first_of(L"\\/") != std::wstring::npos) {
    return path;
  }
  wchar_t self[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder(self, length);
  size_t slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : folder.substr(0, slash + 1) + path;
}

// Takes what `pipe` holds without blocking. False once the writer has closed it.
bool Drain(void* pipe, std::string* into) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
    return false;
  }
  while (available > 0) {
    char buffer[65536];
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, available < sizeof(buffer) ? available : sizeof(buffer), &got,
                  nullptr) ||
        got == 0) {
      return false;
    }
    into->append(buffer, got);
    available -= got;
  }
  return true;
}

}  // namespace

LineProcess::LineProcess(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child[3] = {};  // the child's ends: input, output, error
  HANDLE mine[3] = {};
  for (int i = 0; i < 3; ++i) {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) {
      ADD_FAILURE() << "CreatePipe: error " << GetLastError();
      for (HANDLE handle : child) {
        if (handle != nullptr) {
          CloseHandle(handle);
        }
      }
      for (HANDLE handle : mine) {
        if (handle != nullptr) {
          CloseHandle(handle);
        }
      }
      return;
    }
    child[i] = i == 0 ? read : write;
    mine[i] = i == 0 ? write : read;
    // Only the child's ends are inherited: a copy of ours in a child would keep its pipe open.
    SetHandleInformation(mine[i], HANDLE_FLAG_INHERIT, 0);
  }
  std::wstring path = ProgramPath(program);
  std::wstring command = Quoted(path);
  for (const std::string& arg : args) {
    command += L" " + Quoted(platform::Utf8ToWide(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child[0];
  startup.hStdOutput = child[1];
  startup.hStdError = child[2];
  PROCESS_INFORMATION info{};
  BOOL started = CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &startup, &info);
  DWORD error = started ? 0 : GetLastError();
  for (HANDLE handle : child) {
    CloseHandle(handle);
  }
  in_ = mine[0];
  out_ = mine[1];
  err_ = mine[2];
  if (!started) {
    ADD_FAILURE() << "cannot run " << program << ": error " << error;
    CloseOne(&in_);
    CloseOne(&out_);
    CloseOne(&err_);
    return;
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = static_cast<int>(info.dwProcessId);
}

LineProcess::~LineProcess() {
  if (process_ != nullptr) {
    if (pid_ > 0) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
    }
    CloseOne(&process_);
  }
  CloseOne(&in_);
  CloseOne(&out_);
  CloseOne(&err_);
}

void LineProcess::Send(std::string_view line) {
  if (in_ == nullptr) {
    return;
  }
  std::string text(line);
  text.push_back('\n');
  size_t done = 0;
  while (done < text.size()) {
    DWORD wrote = 0;
    if (!WriteFile(in_, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote,
                   nullptr) ||
        wrote == 0) {
      return;
    }
    done += wrote;
  }
}

void LineProcess::CloseInput() {
  CloseOne(&in_);
}

std::optional<std::string> LineProcess::ReadLine(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // The child's C runtime may write its line ends as CR LF.
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return line;
    }
    if (out_ == nullptr) {
      return std::nullopt;
    }
    if (err_ != nullptr && !Drain(err_, &errors_)) {
      CloseOne(&err_);
    }
    size_t before = pending_.size();
    if (!Drain(out_, &pending_)) {
      CloseOne(&out_);
      continue;
    }
    if (pending_.size() == before) {
      if (Clock::now() >= deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

std::string LineProcess::ErrorOutput() {
  // Once the child has ended, whatever it wrote is in the pipe: drain until the pipe closes.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
  while (err_ != nullptr) {
    size_t before = errors_.size();
    if (!Drain(err_, &errors_)) {
      CloseOne(&err_);
      break;
    }
    if (errors_.size() == before && (pid_ > 0 || Clock::now() >= deadline)) {
      break;
    }
    if (errors_.size() == before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return errors_;
}

int LineProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || process_ == nullptr) {
    return exitCode_;
  }
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
    pid_ = 0;
    exitCode_ = -1;
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  pid_ = 0;
  exitCode_ = static_cast<int>(code);
  return exitCode_;
}

void LineProcess::Signal(int) {
  if (pid_ > 0 && process_ != nullptr) {
    TerminateProcess(process_, 1);
  }
}

}  // namespace vvr::testing
