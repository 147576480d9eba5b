// The channel peer (tests/ipc/channel_peer_main.cpp) as a child process, driven line by line.

#ifndef VVR_TESTS_IPC_CHANNEL_PEER_H_
#define VVR_TESTS_IPC_CHANNEL_PEER_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/line_process.h"

namespace vvr::testing {

// The channel peer in the service role or the stub role, already open ("READY" read).
class ChannelPeer {
 public:
  struct Options {
    bool service = true;
    std::wstring mainClass;
    std::wstring prefix;
    std::wstring stubId;
    std::string logDir;  // empty: no log
  };
  explicit ChannelPeer(const Options& options);

  // "READY" came with Init's TRUE.
  bool open() const { return open_; }
  // Queues the block byte for byte and waits until the peer's send thread has attempted it.
  bool Push(std::string_view block);
  // The next message block the peer received, or nullopt after `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // Closes the channel and ends the peer; its exit code.
  int Quit();
  // The log lines the peer wrote, without their time stamps (empty without a log).
  std::vector<std::string> LogLines() const;

  LineProcess& process() { return process_; }

 private:
  LineProcess process_;
  bool open_ = false;
  std::string logPath_;
};

std::string ToHex(std::string_view bytes);
std::string FromHex(std::string_view hex);

// The log lines in `bytes` (code page 936, CR LF), without their time stamps.
std::vector<std::string> LogLinesOf(const std::string& bytes);

}  // namespace vvr::testing

#endif  // VVR_TESTS_IPC_CHANNEL_PEER_H_
