/*
 * Runs a back end over one sandbox folder for the length of a test. Tests put files and fault
 * settings in the folder, and the back end's requests.log is read back from it as parsed requests.
 * The server object exists only between a successful Start and Stop, while writing files and
 * reading the log need just the folder.
 */
#include "tests/net/test_backend.h"

#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/port_holder.h"

namespace vvr::testing {

namespace {

// A missing or non-string member gives an empty string, so a log line without a body still makes a
// full entry.
std::string StringMember(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

}  // namespace

std::string OwnLoopbackAddress(int n) {
  const unsigned pid = static_cast<unsigned>(getpid());
  // Unique among the processes running at once: pids stay below 2^22.
  return "127." + std::to_string(1 + 64 * (n & 3) + ((pid >> 16) & 63)) + "." +
         std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255);
}

TestBackend::TestBackend(const Sandbox& sandbox, std::string name, std::string address, int port)
    : dir_(sandbox.root() / name), address_(std::move(address)), port_(port) {
  std::filesystem::create_directories(dir_);
}

TestBackend::~TestBackend() {
  Stop();
}

bool TestBackend::Start() {
  std::string error;
  backend_ = std::make_unique<vvr::Backend>(vvr::BackendOptions{dir_.string(), address_, port_});
  if (backend_->Start(&error)) {
    return true;
  }
  // With the object gone, port() reports 0 and Stop does nothing after a failed start.
  backend_.reset();
  std::string holders = port_ != 0 ? PortHolders(port_) : std::string();
  ADD_FAILURE() << "no back end on " << address_ << ":" << port_ << ": " << error
                << (holders.empty() ? "" : "; the port is held by " + holders);
  return false;
}

int TestBackend::port() const {
  return backend_ ? backend_->port() : 0;
}

void TestBackend::Stop() {
  if (backend_) {
    backend_->Stop();
    backend_.reset();
  }
}

void TestBackend::Write(const std::string& relative, std::string_view content) const {
  const std::filesystem::path path = dir_ / relative;
  std::filesystem::create_directories(path.parent_path());
  // Whole files only: the back end may read at any moment.
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    ASSERT_NE(out, nullptr) << partial;
    std::fwrite(content.data(), 1, content.size(), out);
    // Closing flushes the buffered bytes, so it must come before the rename gives the file its
    // final name.
    std::fclose(out);
  }
  std::filesystem::rename(partial, path);
}

void TestBackend::WriteFaults(std::string_view json) const {
  Write("faults.json", json);
}

std::vector<LoggedRequest> TestBackend::Requests() const {
  std::istringstream log(Sandbox::ReadFile(dir_ / "requests.log"));
  std::vector<LoggedRequest> requests;
  for (std::string line; std::getline(log, line);) {
    cJSON* json = cJSON_ParseWithLength(line.data(), line.size());
    if (json == nullptr) {
      ADD_FAILURE() << "not a JSON line in requests.log: " << line;
      continue;
    }
    // The strings are copied out here, before the tree that owns them is deleted.
    requests.push_back({StringMember(json, "method"), StringMember(json, "path"),
                        StringMember(json, "query"), StringMember(json, "body")});
    cJSON_Delete(json);
  }
  return requests;
}

// Counts the whole log, not just requests made since the call. The count comes before the deadline
// check, so even a zero timeout looks once.
bool TestBackend::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Requests().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vvr::testing
