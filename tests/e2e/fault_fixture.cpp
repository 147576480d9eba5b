/*
 * Gives fault cases the means to disturb a running service and to see what it kept: seeded cache
 * files, report lookups, hand-made window traffic, a window that stays silent and a folder watch.
 * SendToService goes through the platform's window calls, while RawWindowConnection works out the
 * same window's socket path and writes to it directly, so the window must be published before
 * either is used. Waits made of several reads fix one deadline at the start and give each poll
 * what is left of it. A helper whose setup fails adds a test failure and stays destructible.
 */
#include "tests/e2e/fault_fixture.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "ipc/ipc_message.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/window_protocol.h"

namespace vvr::testing {

namespace fs = std::filesystem;

const wchar_t kServiceWindowName[] = L"KestrelVevovuRereraWndClassName";
const wchar_t kStubWindowPrefix[] = L"KestrelVevovuRereraStubPrefixWndClassName_";

namespace {

constexpr uint32_t kSendTimeoutMs = 5000;

// Never negative, because poll takes a negative time-out as waiting forever. Less than a whole
// millisecond counts as 0, which makes poll a plain check.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Cuts at '&', then at the first '=' of each piece, without decoding. "a=1&b&a=2" gives a = "1"
// and b = "": emplace keeps the first value of a repeated name.
std::map<std::string, std::string> QueryParameters(std::string_view query) {
  std::map<std::string, std::string> parameters;
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    size_t equals = pair.find('=');
    parameters.emplace(
        std::string(pair.substr(0, equals)),
        equals == std::string_view::npos ? "" : std::string(pair.substr(equals + 1)));
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
  }
  return parameters;
}

// Returns "" when there is no runtime directory or no stem for the window, which
// RawWindowConnection reports as a test failure.
std::string ServiceWindowSocket() {
  std::wstring runtime;
  if (!platform::RuntimeDir(&runtime).ok()) {
    return "";
  }
  std::string folder = platform::WideToUtf8(runtime) + "/windows";
  std::string stem =
      platform::PublishedWindowStem(kServiceWindowName, kServiceWindowName, folder.size());
  return stem.empty() ? "" : folder + "/" + stem + std::string(platform::kSocketSuffix);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const CacheFiles& files) {
  return out << "{ver.json " << files.ver << ", cfg.json " << files.cfg << ", slowcfg.json "
             << files.slow << "}";
}

// ---- FaultTest ----

FaultTest::FaultTest() {
  // SeesReports goes by this text being empty, so a refusal that came without a reason must still
  // be given one, or it would pass for success.
  if (!EnterPrivateNetwork(&reportsUnseen_) && reportsUnseen_.empty()) {
    reportsUnseen_ = "the private network could not be set up";
  }
  if (!reportsUnseen_.empty()) {
    std::cout << "statistics reports are not seen here (" << reportsUnseen_
              << "): the log lines stand for them\n";
  }
}

const CacheFiles& FaultTest::EarlierRun() {
  // SeedEarlierRun writes these strings and cases compare against them byte for byte, so spacing
  // and member order count.
  static const CacheFiles files = {
      R"({"a":1,"b":1,"t":1,"t2":1})",
      std::string(R"({"errno":0,"a":)") + kOldA + R"(,"b":)" + kOldB + "}",
      std::string(R"({"errno":0,"a_slow":)") + kOldSlowA +
          R"(,"crc32":{"a_slow":{"o":"0badf00d"}}})",
  };
  return files;
}

// Belongs before StartHost, since the files stand for what the service finds when it starts.
void FaultTest::SeedEarlierRun() const {
  WriteServiceFile("ver.json", EarlierRun().ver);
  WriteServiceFile("cfg.json", EarlierRun().cfg);
  WriteServiceFile("slowcfg.json", EarlierRun().slow);
  WriteServiceFile("regclient.dat", "[VevovuRereraIDS]\na=1\nb=1\n");
}

// A missing file reads as "", so a lost file differs from its seeded text. The three are read one
// after another, not as one snapshot.
CacheFiles FaultTest::ReadCache() const {
  return {ServiceFile("ver.json"), ServiceFile("cfg.json"), ServiceFile("slowcfg.json")};
}

// Pushes passed over are consumed and cannot be awaited later. Only type and exact data are
// compared, not the event.
bool FaultTest::WaitForPush(StubProcess& stub, int type, const std::string& data,
                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (MsLeft(deadline) > 0) {
    std::optional<Push> push = stub.NextPushBefore(deadline);
    if (push && push->type == type && push->data == data) {
      return true;
    }
  }
  return false;
}

std::vector<std::map<std::string, std::string>> FaultTest::Reports(std::string_view action) {
  std::vector<std::map<std::string, std::string>> reports;
  for (const BackendRequest& request : statistics().Requests(BackendRequest::Kind::kStatistics)) {
    std::map<std::string, std::string> parameters = QueryParameters(request.query);
    // Indexing adds an empty "action" to a request that has none; this touches only the local
    // copy.
    if (parameters["action"] == action) {
      reports.push_back(std::move(parameters));
    }
  }
  return reports;
}

std::optional<std::map<std::string, std::string>> FaultTest::WaitForReport(
    std::string_view action, std::chrono::milliseconds timeout) {
  std::vector<std::map<std::string, std::string>> reports;
  // Each poll replaces the whole list, so the last one is still there after the wait. Check
  // SeesReports first: without the private network no report arrives and the full time-out passes.
  WaitUntil(
      [&] {
        reports = Reports(action);
        return !reports.empty();
      },
      timeout);
  if (reports.empty()) {
    return std::nullopt;
  }
  return reports.front();
}

// ---- ScopedEnvironment ----

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value)
    : name_(std::move(name)) {
  // The value is copied before setenv, which may invalidate the pointer from getenv. An unset
  // variable leaves previous_ empty, so the destructor can tell it from one set to "".
  if (const char* previous = getenv(name_.c_str())) {
    previous_ = previous;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// ---- The service's window ----

std::string RegistrationBlock(std::wstring_view stub, std::wstring_view ids) {
  std::optional<IPC::Message> message = ipc::BuildRegClient(stub, ids);
  if (!message) {
    ADD_FAILURE() << "no registration could be built";
    return "";
  }
  // Copied with an explicit length, as the block is binary and may contain zero bytes.
  return std::string(message->header(), message->size());
}

std::optional<intptr_t> SendToService(std::string_view block, uintptr_t dwData) {
  // Looked up on each call, so a host started again in the meantime is found.
  platform::WindowHandle window = platform::FindWindow(kServiceWindowName, kServiceWindowName);
  intptr_t result = 0;
  if (!platform::SendCopyData(window, dwData, block.data(), block.size(), kSendTimeoutMs, &result)
           .ok()) {
    return std::nullopt;
  }
  return result;
}

RawWindowConnection::RawWindowConnection() {
  std::string path = ServiceWindowSocket();
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing zero: with the 108 bytes Linux gives sun_path, 107
  // characters fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    ADD_FAILURE() << "no socket path for the service's window";
    return;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ADD_FAILURE() << "cannot connect to " << path << ": " << strerror(errno);
    if (fd_ >= 0) {
      close(fd_);
    }
    // Keeps connected() false and stops the destructor from closing the descriptor a second time.
    fd_ = -1;
  }
}

RawWindowConnection::~RawWindowConnection() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool RawWindowConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the service has closed would raise SIGPIPE and
    // end the test process. A send may take only part of the bytes; the rest goes in the next
    // round.
    ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool RawWindowConnection::ClosedByPeer(std::chrono::milliseconds timeout) {
  pollfd watched = {fd_, POLLIN, 0};
  if (poll(&watched, 1, static_cast<int>(timeout.count())) <= 0) {
    return false;
  }
  char byte;
  // A byte that does arrive is consumed here, so ReadReply on the same connection would then start
  // in the middle of a frame.
  ssize_t got = recv(fd_, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

bool RawWindowConnection::ReadExactly(size_t size, std::chrono::steady_clock::time_point deadline,
                                      std::string* out) {
  out->clear();
  while (out->size() < size) {
    pollfd watched = {fd_, POLLIN, 0};
    if (poll(&watched, 1, MsLeft(deadline)) <= 0) {
      return false;
    }
    char buffer[256];
    // Asks for no more than is missing, so bytes of a following frame stay in the socket. For 300
    // bytes it asks for 256 first, then for what remains.
    ssize_t got = recv(fd_, buffer, std::min(sizeof(buffer), size - out->size()), 0);
    if (got <= 0) {
      return false;
    }
    out->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

std::optional<int64_t> RawWindowConnection::ReadReply(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  if (!ReadExactly(platform::kFrameHeaderSize + platform::kReplyBodySize, deadline, &bytes)) {
    return std::nullopt;
  }
  platform::Frame frame;
  size_t consumed = 0;
  if (platform::DecodeFrame({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &frame,
                            &consumed) != platform::DecodeResult::kComplete ||
      frame.type != platform::FrameType::kReply) {
    return std::nullopt;
  }
  return frame.result;
}

// The prefix announces the payload's full size, so sending only part of the returned string leaves
// the receiver waiting for the rest.
std::string CopyDataFrame(uint64_t dwData, std::string_view payload) {
  return platform::EncodeCopyDataPrefix(dwData, payload.size()) + std::string(payload);
}

SilentStubWindow::SilentStubWindow(const std::wstring& stubId) {
  std::wstring name = kStubWindowPrefix + stubId;
  // The name is captured by value because the constructor can give up waiting and return while the
  // thread still needs it.
  thread_ = platform::NativeThread::Start([this, name] {
    platform::WindowHandle window = platform::CreateWindow(name, name, &platform::DefWindowProc);
    published_ = static_cast<bool>(window);
    // Set even when no window was created, so the constructor does not sit out its 10 s;
    // published() then tells the outcome.
    ready_.Set();
    // No message loop: connections wait in the socket's backlog and frames are never read.
    platform::WaitForEvent(release_, platform::kInfinite);
    if (window) {
      platform::DestroyWindow(window);
    }
  });
  if (thread_ == nullptr || !platform::WaitForEvent(ready_, 10000)) {
    ADD_FAILURE() << "the silent stub window's thread did not start";
  }
}

SilentStubWindow::~SilentStubWindow() {
  // Must come before the wait, as the thread sleeps on release_. The wait itself keeps the members
  // alive until the thread has finished with them.
  release_.Set();
  if (thread_ != nullptr) {
    thread_->Wait(platform::kInfinite);
  }
}

// ---- The service's folder ----

FolderWatch::FolderWatch(const fs::path& folder) {
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Only changes after this call are seen, so create the watch before causing them. A rename into
  // place raises neither event; what shows is the temporary file, under its own name.
  if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MODIFY) < 0) {
    ADD_FAILURE() << "cannot watch " << folder << ": " << strerror(errno);
  }
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

// Returns at the first match and drops the other events of the same read, so a later CountCreated
// does not see those.
bool FolderWatch::WaitForWrite(std::string_view prefix, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd watched = {fd_, POLLIN, 0};
    if (poll(&watched, 1, MsLeft(deadline)) <= 0) {
      return false;
    }
    alignas(inotify_event) char buffer[4096];
    ssize_t got = read(fd_, buffer, sizeof(buffer));
    for (ssize_t at = 0; got > 0 && at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // An event without a name has len 0, and its name must not be read.
      if (event->len > 0 && std::string_view(event->name).starts_with(prefix)) {
        return true;
      }
      // Records vary in length, because len counts the name with its zero padding. On Linux the
      // name "abc" takes 16 bytes after a 16-byte header, a step of 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

int FolderWatch::CountCreated(std::string_view prefix, std::chrono::milliseconds quiet) {
  int created = 0;
  for (;;) {
    pollfd watched = {fd_, POLLIN, 0};
    // Any event in the folder starts the quiet period again, including writes and files with other
    // names.
    if (poll(&watched, 1, static_cast<int>(quiet.count())) <= 0) {
      return created;
    }
    alignas(inotify_event) char buffer[4096];
    ssize_t got = read(fd_, buffer, sizeof(buffer));
    for (ssize_t at = 0; got > 0 && at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // The watch also reports writes, so the mask is checked: a file created and then written
      // twice counts once.
      if ((event->mask & IN_CREATE) != 0 && event->len > 0 &&
          std::string_view(event->name).starts_with(prefix)) {
        ++created;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

std::vector<std::string> FilesStartingWith(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception. The order of the names is unspecified.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace vvr::testing
