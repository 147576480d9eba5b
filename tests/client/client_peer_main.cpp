// A product process that takes its pushes through the callback, for the tests that need a
// client in a process of its own: it registers IDS as stub ID and reports each callback on
// standard output as it begins and as it ends.
//
//   vvr_client_peer --class MAIN --prefix PREFIX --stub-id ID --ids IDS [--first-sleep-ms N]
//
// Output lines: "READY" once the registration is queued, "BEGIN <data>" when a callback starts
// and "END <data>" when it returns. With --first-sleep-ms the first callback sleeps N ms
// between the two: a product that is slow with its configuration. The end of standard input
// closes the client and ends the process with 0.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/line_output.h"
#include "vevovurerera/client.h"

namespace {

using vvr::testing::PrintLine;

}  // namespace

int main(int argc, char** argv) {
  vevovurerera::ClientOptions options;
  std::string ids;
  long firstSleepMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--class") {
      options.mainWindowClass = value;
    } else if (flag == "--prefix") {
      options.stubWindowPrefix = value;
    } else if (flag == "--stub-id") {
      options.stubId = value;
    } else if (flag == "--ids") {
      ids = value;
    } else if (flag == "--first-sleep-ms") {
      firstSleepMs = std::strtol(value.c_str(), nullptr, 10);
    } else {
      argc = 0;
    }
  }
  if (argc % 2 != 1 || ids.empty()) {
    fprintf(stderr,
            "usage: vvr_client_peer --class MAIN --prefix PREFIX --stub-id ID --ids IDS "
            "[--first-sleep-ms N]\n");
    return 2;
  }

  bool first = true;  // the callbacks run one at a time, on one thread
  options.onPush = [&](const vevovurerera::Push& push) {
    PrintLine("BEGIN " + push.data);
    if (first && firstSleepMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(firstSleepMs));
    }
    first = false;
    PrintLine("END " + push.data);
  };
  vevovurerera::Result result = vevovurerera::Result::kOk;
  std::unique_ptr<vevovurerera::Client> client =
      vevovurerera::Client::Open(std::move(options), &result);
  if (!client) {
    fprintf(stderr, "cannot open the client: %s\n", vevovurerera::ResultText(result));
    return 1;
  }
  client->Register(ids);
  PrintLine("READY");

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  client->Close();
  return 0;
}
