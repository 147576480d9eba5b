// newsbar: a small client of the VevovuRerera service. It registers one ids string under a
// stub id of its own and prints each push as it arrives, one line each, until SIGINT or
// SIGTERM (or until COUNT pushes have come). It needs no code for a restart of the service:
// while the service is away the client waits, and when it comes back the library registers
// again by itself and the service pushes the configuration it holds.
//
// usage: newsbar --edition CODE --stub-id ID --ids IDS [--count COUNT]

#include <vevovurerera/client.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void OnSignal(int signal) {
  stopSignal = signal;
}

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s --edition CODE --stub-id ID --ids IDS [--count COUNT]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string edition, stubId, ids;
  long count = 0;  // 0: until a signal
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* name = argv[i];
    const char* value = argv[i + 1];
    if (std::strcmp(name, "--edition") == 0) {
      edition = value;
    } else if (std::strcmp(name, "--stub-id") == 0) {
      stubId = value;
    } else if (std::strcmp(name, "--ids") == 0) {
      ids = value;
    } else if (std::strcmp(name, "--count") == 0) {
      count = std::strtol(value, nullptr, 10);
    } else {
      return Usage(argv[0]);
    }
  }
  if (argc % 2 != 1 || edition.empty() || stubId.empty() || ids.empty() || count < 0) {
    return Usage(argv[0]);
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  vevovurerera::ClientOptions options;
  options.stubId = stubId;
  options.productCode = edition;  // the service's window names come from the edition
  vevovurerera::Result result = vevovurerera::Result::kOk;
  std::unique_ptr<vevovurerera::Client> client =
      vevovurerera::Client::Open(std::move(options), &result);
  if (!client) {
    std::fprintf(stderr, "newsbar: cannot open the client: %s\n", vevovurerera::ResultText(result));
    return 1;
  }
  client->Register(ids);

  long received = 0;
  while (stopSignal == 0 && (count == 0 || received < count)) {
    vevovurerera::Push push;
    // A short wait, so that a signal ends the loop soon; a timeout only means nothing came.
    result = client->WaitForPush(&push, std::chrono::milliseconds(200));
    if (result == vevovurerera::Result::kTimedOut) {
      continue;
    }
    if (result != vevovurerera::Result::kOk) {
      std::fprintf(stderr, "newsbar: %s\n", vevovurerera::ResultText(result));
      return 1;
    }
    ++received;
    std::printf("%s event %d for %s: %s\n",
                push.type == vevovurerera::kPushConfig ? "configuration" : "slow configuration",
                static_cast<int>(push.event), push.ids.c_str(), push.data.c_str());
    std::fflush(stdout);
  }
  client->Close();
  return 0;
}
