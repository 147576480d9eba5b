#include "tests/ipc/channel_peer.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/sandbox.h"

namespace vvr::testing {

ChannelPeer::ChannelPeer(const Options& options)
    : process_(VVR_CHANNEL_PEER, [&] {
        std::vector<std::string> args = {options.service ? "service" : "stub", "--class",
                                         platform::WideToUtf8(options.mainClass), "--prefix",
                                         platform::WideToUtf8(options.prefix)};
        if (!options.service) {
          args.insert(args.end(), {"--stub-id", platform::WideToUtf8(options.stubId)});
        }
        if (!options.logDir.empty()) {
          args.insert(args.end(), {"--log", options.logDir});
        }
        return args;
      }()) {
  // The peer prints LOG before READY. Waiting for READY first would move the LOG line to skipped_
  // and lose the path.
  if (!options.logDir.empty()) {
    std::optional<std::string> path = process_.ReadUntil("LOG ", std::chrono::seconds(10));
    logPath_ = path.value_or("");
  }
  std::optional<std::string> ready = process_.ReadUntil("READY ", std::chrono::seconds(10));
  open_ = ready == "1";
  EXPECT_TRUE(ready.has_value()) << "the peer did not start: " << process_.ErrorOutput();
}

// The peer waits up to 10 s on FLUSH, so 15 s leaves room for its answer. True means attempted,
// not delivered. RECV lines arriving before SENT go to skipped_, where Receive does not look.
bool ChannelPeer::Push(std::string_view block) {
  process_.Send("PUSH " + ToHex(block));
  process_.Send("FLUSH");
  return process_.ReadUntil("SENT ", std::chrono::seconds(15)) == "1";
}

std::optional<std::string> ChannelPeer::Receive(std::chrono::milliseconds timeout) {
  std::optional<std::string> hex = process_.ReadUntil("RECV ", timeout);
  if (!hex) {
    return std::nullopt;
  }
  return FromHex(*hex);
}

int ChannelPeer::Quit() {
  process_.Send("QUIT");
  return process_.Wait(std::chrono::seconds(30));
}

std::vector<std::string> ChannelPeer::LogLines() const {
  return logPath_.empty() ? std::vector<std::string>() : LogLinesOf(Sandbox::ReadFile(logPath_));
}

std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // The cast keeps the index in 0 to 15 where char is signed: byte 0xe4 gives 'e' and '4'.
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 0xf]);
  }
  return out;
}

// Expects the lower-case digits that ToHex and the peer write. "e4" gives 14 << 4 | 4 = 228; an
// odd last digit is ignored.
std::string FromHex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return out;
}

std::vector<std::string> LogLinesOf(const std::string& bytes) {
  // Each line: "YYYY-MM-DD hh:mm:ss " and the text, ended by CR LF. The start header of each
  // writer is no line of its own.
  constexpr size_t kStampSize = 20;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) {
      end = bytes.size();
    }
    std::string line = bytes.substr(start, end - start);
    start = end + 2;
    // The size test comes first so that index 19 exists. A line with a stamp and no text yields an
    // empty string.
    if (line.size() >= kStampSize && line[4] == '-' && line[13] == ':' && line[19] == ' ') {
      lines.push_back(line.substr(kStampSize));
    }
  }
  return lines;
}

}  // namespace vvr::testing
