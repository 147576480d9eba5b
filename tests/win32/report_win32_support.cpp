#include "tests/win32/report_win32_support.h"

#include "platform/win32/windows_headers.h"

#include <shlobj.h>
#include <urlmon.h>
#include <wininet.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/module.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/text.h"

namespace vvr::testing {

struct ReportServer::State {
  bool started = false;
  SOCKET listener = INVALID_SOCKET;
  int port = -1;
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread> connections;
  std::vector<std::string> targets;
  bool released = false;

  void Accept() {
    for (;;) {
      SOCKET connection = accept(listener, nullptr, nullptr);
      if (connection == INVALID_SOCKET) {
        return;
      }
      std::lock_guard<std::mutex> lock(mutex);
      connections.emplace_back([this, connection] { Serve(connection); });
    }
  }

  void Serve(SOCKET connection) {
    std::string head;
    char chunk[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int got = recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) {
        break;
      }
      head.append(chunk, static_cast<size_t>(got));
    }
    // "GET <target> HTTP/1.1"
    const size_t start = head.find(' ');
    const size_t end = start == std::string::npos ? start : head.find(' ', start + 1);
    if (end != std::string::npos) {
      const std::string target = head.substr(start + 1, end - start - 1);
      std::unique_lock<std::mutex> lock(mutex);
      targets.push_back(target);
      changed.notify_all();
      if (target.rfind("/hold", 0) == 0) {
        changed.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
      }
    }
    const std::string answer = std::string("HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\n") +
                               "Cache-Control: max-age=3600\r\nConnection: close\r\n" +
                               "Content-Length: " + std::to_string(strlen(kAnswer)) + "\r\n\r\n" +
                               kAnswer;
    send(connection, answer.data(), static_cast<int>(answer.size()), 0);
    shutdown(connection, SD_SEND);
    closesocket(connection);
  }
};

ReportServer::ReportServer() : state_(std::make_unique<State>()) {
  WSADATA data;
  state_->started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  state_->listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (state_->listener == INVALID_SOCKET ||
      bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(state_->listener, 16) != 0 ||
      getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  state_->port = ntohs(address.sin_port);
  state_->acceptor = std::thread([this] { state_->Accept(); });
}

ReportServer::~ReportServer() {
  Release();
  if (state_->listener != INVALID_SOCKET) {
    closesocket(state_->listener);  // ends the accept loop
  }
  if (state_->acceptor.joinable()) {
    state_->acceptor.join();
  }
  for (std::thread& connection : state_->connections) {
    connection.join();
  }
  if (state_->started) {
    WSACleanup();
  }
}

bool ReportServer::bound() const {
  return state_->port > 0;
}

std::wstring ReportServer::Url(const std::string& target) const {
  return platform::Utf8ToWide("http://127.0.0.1:" + std::to_string(state_->port) + target);
}

std::vector<std::string> ReportServer::Requests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->targets;
}

bool ReportServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->targets.size() >= count; });
}

void ReportServer::Release() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

std::string UniqueStem() {
  platform::Guid guid{};
  platform::RandomSource().NewGuid(&guid);
  std::string stem = "vvrreport";
  char digits[3];
  for (uint8_t byte : guid) {
    snprintf(digits, sizeof digits, "%02x", byte);
    stem += digits;
  }
  return stem;
}

std::vector<std::string> UrlCacheFilesOf(const std::string& stem) {
  std::vector<std::string> found;
  wchar_t folder[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_INTERNET_CACHE, nullptr, 0, folder) != S_OK) {
    found.push_back("(no URL cache folder)");
    return found;
  }
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file() && it->path().filename().string().find(stem) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

bool DownloadIntoUrlCache(const std::wstring& url) {
  wchar_t cacheFile[MAX_PATH] = {};
  return URLDownloadToCacheFileW(nullptr, url.c_str(), cacheFile, MAX_PATH, 0, nullptr) == S_OK;
}

void RemoveFromUrlCache(const std::wstring& url) {
  DeleteUrlCacheEntryW(url.c_str());
}

bool HasUrlCacheEntry(const std::wstring& url) {
  DWORD size = 0;
  if (GetUrlCacheEntryInfoW(url.c_str(), nullptr, &size)) {
    return true;
  }
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

std::wstring BesideThisTest(const std::wstring& name) {
  std::wstring folder = platform::ThisModulePath();
  platform::RemoveLastComponent(&folder);
  return platform::JoinPath(folder, name);
}

std::string FileContent(const std::wstring& path) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

void RemoveFile(const std::wstring& path) {
  DeleteFileW(path.c_str());
}

void* LoadLibraryAt(const std::wstring& path) {
  return LoadLibraryW(path.c_str());
}

bool FreeLoadedLibrary(void* module) {
  return FreeLibrary(static_cast<HMODULE>(module)) != FALSE;
}

void* LoadedModuleNamed(const std::wstring& name) {
  return GetModuleHandleW(name.c_str());
}

void* ExportOf(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

}  // namespace vvr::testing
