// A channel in a process of its own, for the tests that need peers across processes: the
// service role or the stub role, driven line by line on standard input, and reporting every
// message its listener receives on standard output.
//
//   vvr_channel_peer service|stub --class MAIN --prefix PREFIX [--stub-id ID] [--log DIR]
//
// Output lines: "READY <Init result>" once the channel is open, "LOG <path>" when --log
// switched the log on, "RECV <hex of the block>" per received message, "SENT <0|1>" per FLUSH.
// Input lines: "PUSH <hex of a block>" queues that block as it is, byte for byte; "FLUSH" waits
// up to 10 s until the queued messages have been attempted; "QUIT" (or the end of input) closes
// the channel and ends the process with 0.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/singleton.h"
#include "ipc/channel.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "tests/support/line_output.h"

namespace {

using vvr::platform::WindowHandle;

using vvr::testing::PrintLine;

std::string Hex(const char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[static_cast<uint8_t>(data[i]) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(data[i]) & 0xf]);
  }
  return out;
}

bool Unhex(std::string_view text, std::string* out) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) {
    return false;
  }
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]);
    int low = digit(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    out->push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

class Printer : public IChannelListener {
 public:
  explicit Printer(int route) : route_(route) {}
  void OnChannelMessage(IPC::Message& message) override {
    PrintLine("RECV " + Hex(message.header(), message.size()));
  }
  int GetRoute() override { return route_; }

 private:
  int route_;
};

struct Options {
  bool service = false;
  std::wstring mainClass;
  std::wstring prefix;
  std::wstring stubId;
  std::string logDir;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  if (argc < 2) {
    return false;
  }
  std::string_view role = argv[1];
  if (role != "service" && role != "stub") {
    return false;
  }
  options->service = role == "service";
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::wstring value = vvr::platform::Utf8ToWide(argv[i + 1]);
    if (flag == "--class") {
      options->mainClass = value;
    } else if (flag == "--prefix") {
      options->prefix = value;
    } else if (flag == "--stub-id") {
      options->stubId = value;
    } else if (flag == "--log") {
      options->logDir = argv[i + 1];
    } else {
      return false;
    }
  }
  return argc % 2 == 0;
}

// Reads the commands on a thread of its own, as any thread of a client may push; the end of
// input closes the channel on its window's thread.
void ReadCommands(WindowHandle control) {
  std::string line;
  while (std::getline(std::cin, line) && line != "QUIT") {
    if (line.rfind("PUSH ", 0) == 0) {
      std::string block;
      if (!Unhex(std::string_view(line).substr(5), &block)) {
        PrintLine("ERROR bad hex");
        continue;
      }
      // Pushed as it is, so a test can queue any block it likes; a copy keeps the flags.
      IPC::Message view(block.data(), static_cast<int>(block.size()));
      CSingletonT<CChannel>::Instance()->PushMessage(IPC::Message(view));
      continue;
    }
    if (line == "FLUSH") {
      BOOL sent = CSingletonT<CChannel>::Instance()->WaitForSendQueue(10000);
      PrintLine(sent ? "SENT 1" : "SENT 0");
      continue;
    }
    PrintLine("ERROR unknown command");
  }
  vvr::platform::PostMessage(control, vvr::platform::WM_CLOSE, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: vvr_channel_peer service|stub --class MAIN --prefix PREFIX [--stub-id ID] "
            "[--log DIR]\n");
    return 2;
  }
  if (!options.logDir.empty()) {
    std::filesystem::create_directories(options.logDir + "/Log");
    std::ofstream(options.logDir + "/Log/VevovuRerera.log.on").put('\n');
    SmartLogger().Init(vvr::platform::Utf8ToWide(options.logDir));
    PrintLine("LOG " + vvr::platform::WideToUtf8(SmartLogger().file_path()));
  }

  CChannel* channel = CSingletonT<CChannel>::Instance();
  Printer printer(options.service ? 0 : 1);
  WindowHandle control = vvr::platform::CreateWindow(
      L"", L"", [&](WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        if (message == vvr::platform::WM_CLOSE) {
          channel->RemoveListener(&printer);
          channel->Uninit();
          vvr::platform::DestroyWindow(window);
          vvr::platform::PostQuitMessage(0);
          return intptr_t{0};
        }
        return vvr::platform::DefWindowProc(window, message, wParam, lParam);
      });
  channel->SetEditionNames(vvr::ipc::ChannelNames{options.mainClass, options.prefix});
  BOOL open = channel->Init(options.service ? TRUE : FALSE, options.stubId.c_str());
  channel->AddListener(&printer);
  PrintLine("READY " + std::to_string(open));

  std::thread reader(ReadCommands, control);
  vvr::platform::Message message;
  while (vvr::platform::GetMessage(&message)) {
    vvr::platform::DispatchMessage(message);
  }
  reader.join();
  return 0;
}
