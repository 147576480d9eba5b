// Windows reached from other processes: the wire format and file names as pure functions, then
// real processes. A child that uses the window system is forked before the test process uses it
// or starts a thread, so that it starts from a clean, single-threaded copy; where the test
// process must serve a window while a child runs, it serves it from a thread started after the
// forks.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "platform/window_protocol.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/process_counts.h"
#include "tests/support/sandbox.h"

namespace vvr::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using vvr::testing::ChildProcess;
using vvr::testing::Eventually;
using vvr::testing::MsSince;
using vvr::testing::SandboxTest;

std::span<const uint8_t> Bytes(std::string_view text) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 0xf]);
  }
  return out;
}

// A raw header: magic, type, flags, body length.
std::string RawHeader(uint16_t type, uint16_t flags, uint32_t bodySize,
                      std::string_view magic = "VVW1") {
  std::string out(magic);
  out.push_back(static_cast<char>(type & 0xff));
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(flags & 0xff));
  out.push_back(static_cast<char>(flags >> 8));
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((bodySize >> shift) & 0xff));
  }
  return out;
}

// ---- The frame decoder ----

TEST(WindowFrameTest, EncodedFramesDecodeAndEveryShorterPrefixAsksForMore) {
  const std::string payload("payload\0bytes", 13);
  const std::string frames[] = {
      EncodeCopyDataPrefix(0x8888, payload.size()) + payload,
      EncodeCopyDataPrefix(1, 0),
      EncodeReply(-2),
      EncodeBroadcast("kestrel_update_quit", 7, -3),
  };
  for (const std::string& frame : frames) {
    for (size_t length = 0; length < frame.size(); ++length) {
      Frame out;
      size_t consumed = 0;
      ASSERT_EQ(DecodeFrame(Bytes(frame).first(length), &out, &consumed), DecodeResult::kNeedMore)
          << "prefix of " << length << " bytes of a " << frame.size() << "-byte frame";
    }
    Frame out;
    size_t consumed = 0;
    std::string followed = frame + "next frame";  // bytes after the frame are not its business
    ASSERT_EQ(DecodeFrame(Bytes(followed), &out, &consumed), DecodeResult::kComplete);
    EXPECT_EQ(consumed, frame.size());
  }

  Frame out;
  size_t consumed = 0;
  ASSERT_EQ(DecodeFrame(Bytes(frames[0]), &out, &consumed), DecodeResult::kComplete);
  EXPECT_EQ(out.type, FrameType::kCopyData);
  EXPECT_EQ(out.dwData, 0x8888u);
  EXPECT_EQ(std::string(out.payload.begin(), out.payload.end()), payload);
  ASSERT_EQ(DecodeFrame(Bytes(frames[2]), &out, &consumed), DecodeResult::kComplete);
  EXPECT_EQ(out.type, FrameType::kReply);
  EXPECT_EQ(out.result, -2);
  ASSERT_EQ(DecodeFrame(Bytes(frames[3]), &out, &consumed), DecodeResult::kComplete);
  EXPECT_EQ(out.type, FrameType::kBroadcast);
  EXPECT_EQ(out.name, "kestrel_update_quit");
  EXPECT_EQ(out.wParam, 7u);
  EXPECT_EQ(out.lParam, -3);
}

TEST(WindowFrameTest, WireBytesAreLittleEndianAsDocumented) {
  EXPECT_EQ(Hex(EncodeCopyDataPrefix(0x8888, 3)),
            "5656573101000000"
            "0b000000"
            "8888000000000000");
  EXPECT_EQ(Hex(EncodeReply(-2)),
            "5656573102000000"
            "08000000"
            "feffffffffffffff");
  EXPECT_EQ(Hex(EncodeBroadcast("q", 1, 2)),
            "5656573103000000"
            "11000000"
            "0100000000000000"
            "0200000000000000"
            "71");
}

struct BadFrame {
  const char* what;
  std::string bytes;
  DecodeResult expected;
};

TEST(WindowFrameTest, RefusesWhatIsNotAFrame) {
  const std::string eightBytes(8, '\0');
  const BadFrame cases[] = {
      {"first byte wrong", "X", DecodeResult::kMalformed},
      {"magic wrong", RawHeader(1, 0, 8, "VVW2") + eightBytes, DecodeResult::kMalformed},
      {"flags set", RawHeader(1, 1, 8) + eightBytes, DecodeResult::kMalformed},
      {"unknown type", RawHeader(9, 0, 8) + eightBytes, DecodeResult::kMalformed},
      {"type zero", RawHeader(0, 0, 8) + eightBytes, DecodeResult::kMalformed},
      {"copy-data without dwData", RawHeader(1, 0, 7) + std::string(7, 'a'),
       DecodeResult::kMalformed},
      {"reply too short", RawHeader(2, 0, 4) + "abcd", DecodeResult::kMalformed},
      {"reply too long", RawHeader(2, 0, 9) + std::string(9, 'a'), DecodeResult::kMalformed},
      {"broadcast without a name", RawHeader(3, 0, 16) + std::string(16, 'a'),
       DecodeResult::kMalformed},
      {"broadcast name with a zero byte",
       RawHeader(3, 0, 18) + std::string(16, 'a') + "q" + std::string(1, '\0'),
       DecodeResult::kMalformed},
      {"broadcast name too long", RawHeader(3, 0, 16 + 1025), DecodeResult::kMalformed},
      {"body above the cap", RawHeader(1, 0, kMaxFrameBodySize + 1), DecodeResult::kTooLarge},
      {"body length all ones", RawHeader(1, 0, 0xFFFFFFFFu), DecodeResult::kTooLarge},
  };
  for (const BadFrame& bad : cases) {
    Frame out;
    size_t consumed = 99;
    EXPECT_EQ(DecodeFrame(Bytes(bad.bytes), &out, &consumed), bad.expected) << bad.what;
    EXPECT_EQ(consumed, 99u) << bad.what;
  }
  // The size is judged from the header alone, before any of the body has come.
  FrameHeader header;
  EXPECT_EQ(DecodeFrameHeader(Bytes(RawHeader(1, 0, kMaxFrameBodySize + 1)), &header),
            DecodeResult::kTooLarge);
  EXPECT_EQ(DecodeFrameHeader(Bytes(RawHeader(1, 0, kMaxFrameBodySize)), &header),
            DecodeResult::kComplete);
  EXPECT_EQ(header.FrameSize(), kFrameHeaderSize + kMaxFrameBodySize);
}

// ---- File names ----

TEST(WindowNameTest, EscapesEverythingButLettersDigitsUnderscoreAndDash) {
  const std::pair<std::wstring, std::string> cases[] = {
      {L"Plain_Name-1", "Plain_Name-1"},
      {L"a b.c/d%", "a%20b%2Ec%2Fd%25"},
      {L"", ""},
      {L"\u4e2d", "%E4%B8%AD"},
      {L"..", "%2E%2E"},
  };
  for (const auto& [part, escaped] : cases) {
    EXPECT_EQ(EscapeWindowNamePart(part), escaped);
  }
}

TEST(WindowNameTest, LongNamesBecomeADigestAndTooLongFoldersNothing) {
  EXPECT_EQ(Hex(Sha256ForWindowName("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256ForWindowName(std::string(1000, 'a'))).substr(0, 16), "41edece42d63e8d9");

  EXPECT_EQ(PublishedWindowStem(L"Cls", L"Title 1", 40), "Cls.Title%201");
  // 40 + "/" + 61 + ".sock" = 107: the longest escaped stem that fits.
  std::wstring longest(61 - 4, L'x');
  EXPECT_EQ(PublishedWindowStem(L"Cls", longest, 40), "Cls." + std::string(57, 'x'));
  std::string digest = PublishedWindowStem(L"Cls", longest + L"x", 40);
  ASSERT_EQ(digest.size(), 32u);
  EXPECT_EQ(
      digest,
      Hex(Sha256ForWindowName("Cls" + std::string(1, '\0') + std::string(58, 'x'))).substr(0, 32));
  // A digest needs 32 + ".sock" after the folder and its separator: 69 bytes of folder at most.
  EXPECT_EQ(PublishedWindowStem(L"Cls", longest, 69).size(), 32u);
  EXPECT_EQ(PublishedWindowStem(L"Cls", longest, 70), "");
}

// ---- Processes ----

constexpr uintptr_t kDigest = 1;  // answers (size << 32) | FNV-1a of the bytes
constexpr uintptr_t kStall = 2;   // sleeps the milliseconds in the first 4 bytes, answers 1
constexpr uintptr_t kQuit = 3;    // ends the child's loop
constexpr uintptr_t kFlood = 4;   // keeps the child's queue busy with posted messages for good
constexpr uintptr_t kVanish = 5;  // ends the child's process before it answers
constexpr uintptr_t kEarly = 6;   // answers 7 at once, then sleeps 1.5 s and returns 9
constexpr uint32_t kRepost = WM_USER + 1;

int64_t Digest(const void* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) {
    hash = (hash ^ static_cast<const uint8_t*>(data)[i]) * 16777619u;
  }
  return (static_cast<int64_t>(size) << 32) | hash;
}

intptr_t ServeCopyData(ThreadId owner, WindowHandle window, intptr_t lParam) {
  const auto* copyData = reinterpret_cast<const CopyDataStruct*>(lParam);
  if (CurrentThreadId() != owner) {
    return -1;  // copy-data must be handled on the window's own thread
  }
  switch (copyData->dwData) {
    case kDigest:
      return static_cast<intptr_t>(Digest(copyData->lpData, copyData->cbData));
    case kStall: {
      uint32_t ms = 0;
      memcpy(&ms, copyData->lpData, std::min<size_t>(copyData->cbData, sizeof(ms)));
      SleepMs(ms);
      return 1;
    }
    case kQuit:
      PostQuitMessage(0);
      return 2;
    case kFlood:
      PostMessage(window, kRepost, 0, 0);
      return 4;
    case kVanish:
      _exit(0);
    case kEarly:
      ReplyMessage(7);
      SleepMs(1500);
      return 9;
    default:
      return 0;
  }
}

// The body of a server child: publishes (className, title) and serves it until kQuit.
void ServeWindow(const std::wstring& className, const std::wstring& title) {
  ThreadId self = CurrentThreadId();
  WindowHandle window =
      CreateWindow(className, title, [self](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
        if (m == kRepost) {
          PostMessage(w, kRepost, 0, 0);  // the queue never runs dry
          return intptr_t{0};
        }
        return m == WM_COPYDATA ? ServeCopyData(self, w, lp) : DefWindowProc(w, m, wp, lp);
      });
  ASSERT_TRUE(window);
  Message message;
  while (GetMessage(&message)) {
    DispatchMessage(message);
  }
}

WindowHandle FindEventually(const std::wstring& className, const std::wstring& title) {
  WindowHandle found;
  Eventually([&] { return static_cast<bool>(found = FindWindow(className, title)); });
  return found;
}

std::filesystem::path SocketPath(const vvr::testing::Sandbox& sandbox,
                                 const std::wstring& className, const std::wstring& title) {
  std::filesystem::path folder = sandbox.runtime() / "vevovurerera" / "windows";
  return folder / (PublishedWindowStem(className, title, folder.string().size()) + ".sock");
}

// A window of the test process, served by a thread of its own until the object goes.
class ServingThread {
 public:
  ServingThread(std::wstring className, std::wstring title, WindowProc handler) {
    thread_ = NativeThread::Start([&] {
      window_ = CreateWindow(className, title, handler, &status_);
      ready_.Set();
      Message message;
      while (window_ && GetMessage(&message)) {
        DispatchMessage(message);
      }
    });
    WaitForEvent(ready_, kInfinite);
  }
  ~ServingThread() {
    if (window_) {
      PostMessage(window_, kStopServing, 0, 0);
    }
    thread_->Wait(kInfinite);
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  WindowHandle window() const { return window_; }
  const Status& status() const { return status_; }

  // Handlers of serving threads pass this on to HandleStop.
  static constexpr uint32_t kStopServing = WM_USER + 50;
  static bool HandleStop(WindowHandle window, uint32_t message) {
    if (message != kStopServing) {
      return false;
    }
    DestroyWindow(window);
    PostQuitMessage(0);
    return true;
  }

 private:
  std::shared_ptr<NativeThread> thread_;
  WindowHandle window_;
  Status status_;
  Event ready_{Event::ResetMode::kManual};
};

// A one-byte cue from the test process to a child forked before it was ready.
class Cue {
 public:
  Cue() {
    if (pipe(fds_) != 0) {
      ADD_FAILURE() << "cannot make a pipe";
    }
  }
  ~Cue() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Cue(const Cue&) = delete;
  Cue& operator=(const Cue&) = delete;

  void Give() { ASSERT_EQ(write(fds_[1], "g", 1), 1); }
  bool Await() {
    char go;
    return read(fds_[0], &go, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A plain client connection, beside the window system, for what a well-behaved client never
// sends.
int RawConnect(const std::filesystem::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One copy-data exchange on a raw connection: the reply's result, or nothing.
std::optional<int64_t> RawExchange(int fd, uint64_t dwData, std::string_view payload) {
  std::string frame = EncodeCopyDataPrefix(dwData, payload.size()) + std::string(payload);
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return std::nullopt;
  }
  uint8_t reply[kFrameHeaderSize + kReplyBodySize];
  if (recv(fd, reply, sizeof(reply), MSG_WAITALL) != static_cast<ssize_t>(sizeof(reply))) {
    return std::nullopt;
  }
  Frame decoded;
  size_t consumed = 0;
  if (DecodeFrame(std::span<const uint8_t>(reply, sizeof(reply)), &decoded, &consumed) !=
          DecodeResult::kComplete ||
      decoded.type != FrameType::kReply) {
    return std::nullopt;
  }
  return decoded.result;
}

// Whether the server closes `fd` within `timeoutMs` without answering.
bool ClosedWithoutAnswer(int fd, int timeoutMs) {
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char byte;
  ssize_t got = recv(fd, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

TEST_F(SandboxTest, CopyDataBetweenProcessesReturnsTheHandlersResult) {
  ChildProcess server([] { ServeWindow(L"VvrTestClass", L"VvrTestClass"); });
  WindowHandle window = FindEventually(L"VvrTestClass", L"VvrTestClass");
  ASSERT_TRUE(window);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(FindWindow(L"VvrTestClass", L"VvrTestClass"), window);  // shared, not reconnected
  EXPECT_FALSE(FindWindow(L"VvrTestClass", L"other title"));

  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{1} << 20}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>(i * 7 + 3);
    }
    intptr_t result = 0;
    Status status = SendCopyData(window, kDigest, bytes.data(), bytes.size(), 5000, &result);
    ASSERT_TRUE(status.ok()) << size << ": " << status.message();
    EXPECT_EQ(result, Digest(bytes.data(), bytes.size())) << size;
  }

  // The peer ends: its handle stops being a window.
  intptr_t result = 0;
  ASSERT_TRUE(SendCopyData(window, kQuit, nullptr, 0, 5000, &result).ok());
  EXPECT_EQ(result, 2);
  EXPECT_EQ(server.Wait(), "");
  EXPECT_TRUE(Eventually([&] { return !IsWindow(window); }));
  EXPECT_TRUE(SendCopyData(window, kDigest, "x", 1, 1000, &result).Is(ErrorKind::kNotFound));
  EXPECT_FALSE(FindWindow(L"VvrTestClass", L"VvrTestClass"));  // the socket is gone with it
}

// A publisher under a umask that takes even the owner's bits makes its folders usable all the
// same: the runtime folder and the folder of windows are 0700.
TEST_F(SandboxTest, TheFoldersOfAPublisherAreItsOwnWhateverTheUmask) {
  ChildProcess server([] {
    umask(0777);
    ServeWindow(L"VvrTestClass", L"VvrTestClass");
  });
  WindowHandle window = FindEventually(L"VvrTestClass", L"VvrTestClass");
  ASSERT_TRUE(window);
  for (const char* folder : {"vevovurerera", "vevovurerera/windows"}) {
    struct stat info;
    ASSERT_EQ(stat((sandbox_.runtime() / folder).c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  intptr_t result = 0;
  ASSERT_TRUE(SendCopyData(window, kQuit, nullptr, 0, 5000, &result).ok());
  EXPECT_EQ(server.Wait(), "");
}

TEST_F(SandboxTest, AHandleGivesItsConnectionBackWhenItsPeerEndsOrItIsReleased) {
  const std::wstring names[] = {L"VvrGone0", L"VvrGone1", L"VvrKept"};
  std::vector<std::unique_ptr<ChildProcess>> servers;
  for (const std::wstring& name : names) {
    servers.push_back(std::make_unique<ChildProcess>([name] { ServeWindow(name, L"t"); }));
  }
  // A sanitizer's runtime starts a helper thread along with the first thread of the process:
  // let that happen before the count.
  std::thread([] {}).join();
  const int descriptors = vvr::testing::OpenDescriptorCount();
  const int threads = vvr::testing::ThreadCount();
  std::vector<WindowHandle> windows;
  for (const std::wstring& name : names) {
    windows.push_back(FindEventually(name, L"t"));
    ASSERT_TRUE(windows.back());
    intptr_t result = 0;
    ASSERT_TRUE(SendCopyData(windows.back(), kDigest, "a", 1, 5000, &result).ok());
  }
  const int connected = vvr::testing::OpenDescriptorCount();
  EXPECT_GE(connected, descriptors + 3);

  // Two peers end; nothing here touches their handles, and their descriptors go all the same.
  for (int i = 0; i < 2; ++i) {
    intptr_t result = 0;
    ASSERT_TRUE(SendCopyData(windows[i], kQuit, nullptr, 0, 5000, &result).ok());
    EXPECT_EQ(servers[i]->Wait(), "");
  }
  EXPECT_TRUE(Eventually([&] { return vvr::testing::OpenDescriptorCount() == connected - 2; }))
      << vvr::testing::OpenDescriptorCount() - (connected - 2) << " descriptors left over";
  intptr_t result = 0;
  EXPECT_FALSE(IsWindow(windows[0]));
  EXPECT_TRUE(SendCopyData(windows[1], kDigest, "a", 1, 1000, &result).Is(ErrorKind::kNotFound));

  // A live peer's handle, released, holds nothing and is no window; finding it again works.
  ReleaseWindowHandle(windows[2]);
  EXPECT_FALSE(IsWindow(windows[2]));
  EXPECT_TRUE(SendCopyData(windows[2], kDigest, "a", 1, 1000, &result).Is(ErrorKind::kNotFound));
  EXPECT_TRUE(Eventually([&] { return vvr::testing::OpenDescriptorCount() == descriptors; }))
      << vvr::testing::OpenDescriptorCount() - descriptors << " descriptors left over";
  EXPECT_TRUE(Eventually([&] { return vvr::testing::ThreadCount() == threads; }))
      << vvr::testing::ThreadCount() - threads << " threads left over";
  WindowHandle again = FindWindow(names[2], L"t");
  ASSERT_TRUE(again);
  EXPECT_NE(again, windows[2]);
  ASSERT_TRUE(SendCopyData(again, kQuit, nullptr, 0, 5000, &result).ok());
  EXPECT_EQ(servers[2]->Wait(), "");
}

// The descriptor limit under which this process can open `room` more descriptors: new ones
// take the lowest free numbers, so it lies at the free number after the first `room` free ones.
rlim_t LimitLeavingRoomFor(int room) {
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  int free = 0;
  int number = 0;
  for (;; ++number) {
    if (open.count(number) == 0 && free++ == room) {
      return static_cast<rlim_t>(number);
    }
  }
}

TEST_F(SandboxTest, AWindowOutOfDescriptorsWaitsWithoutSpinningAndAcceptsOnceSomeAreFree) {
  constexpr uintptr_t kLowerLimit = 10;  // leaves room for two more descriptors
  constexpr uintptr_t kTroubles = 11;    // answers how many troubles were reported
  ChildProcess server([] {
    std::atomic<int> troubles{0};
    SetTroubleHandler([&](const Status& trouble) {
      ++troubles;
      EXPECT_NE(trouble.message().find("cannot accept connections"), std::string::npos)
          << trouble.message();
    });
    ThreadId self = CurrentThreadId();
    WindowHandle window =
        CreateWindow(L"VvrLimit", L"t", [&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
          if (m != WM_COPYDATA) {
            return DefWindowProc(w, m, wp, lp);
          }
          const auto* copyData = reinterpret_cast<const CopyDataStruct*>(lp);
          if (copyData->dwData == kLowerLimit) {
            rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = LimitLeavingRoomFor(2);
            return intptr_t{setrlimit(RLIMIT_NOFILE, &limit) == 0};
          }
          if (copyData->dwData == kTroubles) {
            return intptr_t{troubles.load()};
          }
          return ServeCopyData(self, w, lp);
        });
    ASSERT_TRUE(window);
    Message message;
    while (GetMessage(&message)) {
      DispatchMessage(message);
    }
  });
  std::filesystem::path socket = SocketPath(sandbox_, L"VvrLimit", L"t");
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(socket); }));
  int connected = RawConnect(socket);
  ASSERT_GE(connected, 0);
  ASSERT_EQ(RawExchange(connected, kLowerLimit, ""), 1);
  ucred peer;
  socklen_t length = sizeof(peer);
  ASSERT_EQ(getsockopt(connected, SOL_SOCKET, SO_PEERCRED, &peer, &length), 0);

  // Far more peers than descriptors are left: the first few are accepted, the rest wait.
  std::vector<int> waiting;
  for (int i = 0; i < 30; ++i) {
    waiting.push_back(RawConnect(socket));
    ASSERT_GE(waiting.back(), 0);
  }
  const int64_t cpuBefore = vvr::testing::CpuTimeMs(peer.pid);
  const auto start = Clock::now();
  SleepMs(2000);
  const int64_t cpuUsed = vvr::testing::CpuTimeMs(peer.pid) - cpuBefore;
  EXPECT_LT(cpuUsed * 10, MsSince(start)) << cpuUsed << " ms of processor time at the limit";
  EXPECT_EQ(RawExchange(connected, kDigest, "abc"), Digest("abc", 3));
  EXPECT_EQ(RawExchange(connected, kTroubles, ""), 1);

  // Descriptors come free: a peer that connects now is served.
  for (int fd : waiting) {
    close(fd);
  }
  int later = RawConnect(socket);
  ASSERT_GE(later, 0);
  timeval timeout{10, 0};
  setsockopt(later, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  EXPECT_EQ(RawExchange(later, kDigest, "def"), Digest("def", 3));
  close(later);
  EXPECT_EQ(RawExchange(connected, kTroubles, ""), 1);  // one episode, one report
  EXPECT_EQ(RawExchange(connected, kQuit, ""), 2);
  close(connected);
  EXPECT_EQ(server.Wait(), "");
}

TEST_F(SandboxTest, APeerThatDoesNotAnswerFailsTheSendAfterTheTimeoutAndTheNextSendWorks) {
  ChildProcess server([] { ServeWindow(L"VvrSlow", L"t"); });
  WindowHandle window = FindEventually(L"VvrSlow", L"t");
  ASSERT_TRUE(window);

  uint32_t stallMs = 1500;
  intptr_t result = 0;
  auto start = Clock::now();
  Status status = SendCopyData(window, kStall, &stallMs, sizeof(stallMs), 300, &result);
  int64_t elapsed = MsSince(start);
  EXPECT_TRUE(status.Is(ErrorKind::kTimedOut)) << status.message();
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 1000);
  EXPECT_TRUE(IsWindow(window));  // slow, not gone

  // The late answer to the abandoned send must not be taken for this one's.
  status = SendCopyData(window, kDigest, "abc", 3, 5000, &result);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(result, Digest("abc", 3));
  ASSERT_TRUE(SendCopyData(window, kQuit, nullptr, 0, 5000, &result).ok());
  EXPECT_EQ(server.Wait(), "");
}

// The sender learns of the end from the connection itself, at once, not from the timeout.
TEST_F(SandboxTest, APeerThatEndsBeforeItAnswersFailsTheSendAtOnceAndIsNoWindowAfterwards) {
  ChildProcess server([] { ServeWindow(L"VvrVanish", L"t"); });
  WindowHandle window = FindEventually(L"VvrVanish", L"t");
  ASSERT_TRUE(window);
  intptr_t result = 0;
  for (int i = 0; i < 3; ++i) {  // one connection, several exchanges
    ASSERT_TRUE(SendCopyData(window, kDigest, "abc", 3, 5000, &result).ok()) << i;
  }

  auto start = Clock::now();
  Status status = SendCopyData(window, kVanish, "x", 1, 5000, &result);
  EXPECT_TRUE(status.Is(ErrorKind::kNotFound)) << status.message();
  EXPECT_LT(MsSince(start), 2500);
  EXPECT_EQ(server.Wait(), "");
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(SendCopyData(window, kDigest, "abc", 3, 1000, &result).Is(ErrorKind::kNotFound));
}

// An early answer reaches the other process as the answer; the value returned after it does
// not, and the connection stays in step for the next exchange.
TEST_F(SandboxTest, AnEarlyReplyAnswersTheSenderWhileThePeerGoesOn) {
  ChildProcess server([] { ServeWindow(L"VvrEarly", L"t"); });
  WindowHandle window = FindEventually(L"VvrEarly", L"t");
  ASSERT_TRUE(window);
  intptr_t result = 0;
  auto start = Clock::now();
  ASSERT_TRUE(SendCopyData(window, kEarly, nullptr, 0, 5000, &result).ok());
  EXPECT_EQ(result, 7);
  EXPECT_LT(MsSince(start), 1200);
  for (const char* text : {"abc", "de"}) {
    ASSERT_TRUE(SendCopyData(window, kDigest, text, strlen(text), 5000, &result).ok());
    EXPECT_EQ(result, Digest(text, strlen(text))) << text;
  }
  ASSERT_TRUE(SendCopyData(window, kQuit, nullptr, 0, 5000, &result).ok());
  EXPECT_EQ(server.Wait(), "");
}

TEST_F(SandboxTest, APeerWhoseQueueIsNeverEmptyStillAnswers) {
  ChildProcess server([] { ServeWindow(L"VvrBusy", L"t"); });  // killed at the end
  WindowHandle window = FindEventually(L"VvrBusy", L"t");
  ASSERT_TRUE(window);
  intptr_t result = 0;
  ASSERT_TRUE(SendCopyData(window, kFlood, nullptr, 0, 5000, &result).ok());
  for (int i = 0; i < 20; ++i) {
    Status status = SendCopyData(window, kDigest, "abc", 3, 1000, &result);
    ASSERT_TRUE(status.ok()) << i << ": " << status.message();
    EXPECT_EQ(result, Digest("abc", 3));
  }
}

TEST_F(SandboxTest, AStaleSocketIsReplacedAndALiveNameIsKept) {
  // The first owner is killed without any chance to clean up.
  auto first = std::make_unique<ChildProcess>([] { ServeWindow(L"VvrName", L"t"); });
  // A client in a third process, cued once the name has changed hands.
  Cue cue;
  ChildProcess client([&] {
    ASSERT_TRUE(cue.Await());
    WindowHandle window = FindWindow(L"VvrName", L"t");
    ASSERT_TRUE(window);
    intptr_t result = 0;
    ASSERT_TRUE(SendCopyData(window, 5, "", 0, 5000, &result).ok());
    EXPECT_EQ(result, 55);
  });
  std::filesystem::path socket = SocketPath(sandbox_, L"VvrName", L"t");
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(socket); }));

  const auto answer55 = [](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
    if (ServingThread::HandleStop(w, m)) {
      return 0;
    }
    return m == WM_COPYDATA ? 55 : DefWindowProc(w, m, wp, lp);
  };
  {
    // While the first lives, the name stays its own.
    ServingThread second(L"VvrName", L"t", answer55);
    EXPECT_TRUE(second.window());
    EXPECT_TRUE(second.status().Is(ErrorKind::kAlreadyExists)) << second.status().message();
    int fd = RawConnect(socket);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(RawExchange(fd, kDigest, "abc"), Digest("abc", 3));  // the first one answers
    close(fd);
  }

  first.reset();
  ASSERT_TRUE(std::filesystem::exists(socket));  // left behind, its lock now free
  EXPECT_FALSE(FindWindow(L"VvrName", L"t"));

  {
    ServingThread replacement(L"VvrName", L"t", answer55);
    ASSERT_TRUE(replacement.window());
    ASSERT_TRUE(replacement.status().ok()) << replacement.status().message();
    cue.Give();
    EXPECT_EQ(client.Wait(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path() / "VvrName.t.lock"));
}

TEST_F(SandboxTest, ABroadcastReachesEveryWindowOfEveryProcess) {
  const auto child = [](const std::wstring& className, int published) {
    return [className, published] {
      uint32_t message = RegisterWindowMessage(L"vvr_test_broadcast");
      int received = 0;
      int wrong = 0;
      std::vector<WindowHandle> windows;
      const auto handler = [&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
        if (m == message) {
          ++received;
          wrong += (wp != 7 || lp != -3);
          if (received == published + 1) {
            PostQuitMessage(0);
          }
        }
        return DefWindowProc(w, m, wp, lp);
      };
      for (int i = 0; i < published; ++i) {
        windows.push_back(CreateWindow(className, L"w" + std::to_wstring(i), handler));
      }
      windows.push_back(CreateWindow(L"", L"", handler));  // unpublished, reached all the same
      Message m;
      while (GetMessage(&m)) {
        DispatchMessage(m);
      }
      // Let a duplicate show up, if one were coming.
      auto until = Clock::now() + milliseconds(200);
      SetTimer(windows.back(), 1, 10);
      while (Clock::now() < until && GetMessage(&m)) {
        DispatchMessage(m);
      }
      EXPECT_EQ(received, published + 1);
      EXPECT_EQ(wrong, 0);
    };
  };
  ChildProcess one(child(L"VvrCastOne", 2));  // two published windows: still one frame
  ChildProcess two(child(L"VvrCastTwo", 1));
  ASSERT_TRUE(FindEventually(L"VvrCastOne", L"w1"));
  ASSERT_TRUE(FindEventually(L"VvrCastTwo", L"w0"));

  int local = 0;
  WindowHandle mine =
      CreateWindow(L"", L"", [&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
        if (m == RegisterWindowMessage(L"vvr_test_broadcast")) {
          ++local;
          PostQuitMessage(0);
        }
        return DefWindowProc(w, m, wp, lp);
      });
  int reached = 0;
  Status status = BroadcastRegisteredMessage(L"vvr_test_broadcast", 7, -3, 1000, &reached);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(reached, 2);
  Message message;
  while (GetMessage(&message)) {
    DispatchMessage(message);
  }
  EXPECT_EQ(local, 1);
  EXPECT_EQ(one.Wait(), "");
  EXPECT_EQ(two.Wait(), "");
  DestroyWindow(mine);
}

TEST_F(SandboxTest, OversizedOrMalformedFramesCloseTheConnectionAndTheServerGoesOn) {
  ChildProcess server([] { ServeWindow(L"VvrRobust", L"t"); });  // killed at the end
  ASSERT_TRUE(FindEventually(L"VvrRobust", L"t"));
  std::filesystem::path socket = SocketPath(sandbox_, L"VvrRobust", L"t");

  const std::pair<const char*, std::string> cases[] = {
      {"above 64 MiB", RawHeader(1, 0, kMaxFrameBodySize + 1)},
      {"not the magic", "GET / HTTP/1.0\r\n\r\n"},
      {"unknown type", RawHeader(7, 0, 8) + std::string(8, '\0')},
      {"a reply sent to a window", EncodeReply(1)},
      {"copy-data too short", RawHeader(1, 0, 3) + "abc"},
  };
  for (const auto& [what, bytes] : cases) {
    int fd = RawConnect(socket);
    ASSERT_GE(fd, 0) << what;
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()))
        << what;
    EXPECT_TRUE(ClosedWithoutAnswer(fd, 2000)) << what;
    close(fd);
  }

  // A well-formed frame on a raw connection is answered, and so is the window system's client.
  int fd = RawConnect(socket);
  EXPECT_EQ(RawExchange(fd, kDigest, "hi"), Digest("hi", 2));
  close(fd);
  WindowHandle window = FindWindow(L"VvrRobust", L"t");
  intptr_t result = 0;
  ASSERT_TRUE(SendCopyData(window, kDigest, "ok", 2, 5000, &result).ok());
  EXPECT_EQ(result, Digest("ok", 2));
  // And a copy-data above the cap is refused before anything is sent.
  EXPECT_TRUE(SendCopyData(window, kDigest, "x", kMaxCopyDataSize + 1, 5000, &result)
                  .Is(ErrorKind::kTooLarge));
}

TEST_F(SandboxTest, AConnectionFromAnotherUserIsHungUpOnAtOnce) {
  if (!vvr::testing::RunningAsRoot()) {
    GTEST_SKIP() << "needs root to run a child as another user";
  }
  std::filesystem::path socket = SocketPath(sandbox_, L"VvrGuarded", L"t");
  // The stranger uses plain sockets only, never the window system.
  Cue cue;
  ChildProcess stranger(
      [&] {
        ASSERT_TRUE(cue.Await());
        int fd = RawConnect(socket);
        ASSERT_GE(fd, 0) << "the socket should be reachable: " << strerror(errno);
        std::string frame = EncodeCopyDataPrefix(kDigest, 2) + "hi";
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(ClosedWithoutAnswer(fd, 3000));
        close(fd);
      },
      ChildProcess::User::kUnprivileged);

  std::atomic<int> calls{0};
  ServingThread guarded(L"VvrGuarded", L"t",
                        [&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
                          if (ServingThread::HandleStop(w, m)) {
                            return 0;
                          }
                          if (m == WM_COPYDATA) {
                            ++calls;
                            return 1;
                          }
                          return DefWindowProc(w, m, wp, lp);
                        });
  ASSERT_TRUE(guarded.window());
  // Let the stranger reach the socket at all: the folder's mode is the first guard, the peer
  // check the one under test.
  for (std::filesystem::path p = socket.parent_path(); p != sandbox_.root().parent_path();
       p = p.parent_path()) {
    chmod(p.c_str(), 0711);
  }
  chmod(socket.c_str(), 0777);
  cue.Give();
  EXPECT_EQ(stranger.Wait(), "");
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace vvr::platform
