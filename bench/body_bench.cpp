// What the slow-configuration request body costs with N registered clients, beside the
// cheapest way to print the same JSON: one cJSON tree built straight from plain records that
// already hold UTF-8 text. The difference is the price of the registry walk, the per-record
// lock and parameter conversion, and the slow-map look-up of each record's checksum.
//
// The service's files (registry store, cache, log) go to a temporary folder of the run's own.

#include <cjson/cJSON.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/median_reporter.h"
#include "bench/scratch_folders.h"
#include "edition/identity.h"
#include "mainwnd/main_wnd.h"
#include "platform/text.h"

namespace {

namespace platform = vvr::platform;

// Two parameters per client, as a product typically sends (version and channel).
struct PlainClient {
  std::string ids;
  std::vector<std::pair<std::string, std::string>> params;
  std::string checksum;
};

std::vector<PlainClient> PlainClients(int count) {
  std::vector<PlainClient> clients;
  for (int i = 0; i < count; ++i) {
    char checksum[16];
    snprintf(checksum, sizeof(checksum), "%08x", 0x1000u + static_cast<unsigned>(i));
    clients.push_back(
        {"10" + std::to_string(1000 + i), {{"channel", "beta"}, {"ver", "7.1.2"}}, checksum});
  }
  return clients;
}

// The slow answer that gives every client its checksum.
std::string SlowAnswer(const std::vector<PlainClient>& clients) {
  std::string members;
  std::string records;
  for (const PlainClient& client : clients) {
    std::string key = "\"" + client.ids + "_slow\"";
    members += "," + key + ":{\"v\":1}";
    records += std::string(records.empty() ? "" : ",") + key + ":{\"a\":2,\"o\":\"" +
               client.checksum + "\"}";
  }
  return "{\"errno\":0" + members + ",\"crc32\":{" + records + "}}";
}

void BM_SlowBody(benchmark::State& state) {
  std::vector<PlainClient> plain = PlainClients(static_cast<int>(state.range(0)));
  CMainWnd wnd;
  wnd.config_mgr().OnSlowLoaded(1, SlowAnswer(plain));
  for (const PlainClient& client : plain) {
    std::wstring ids = platform::Utf8ToWide(client.ids);
    wnd.stubs().Register(ids, L"stub" + ids);
    for (const auto& [key, value] : client.params) {
      wnd.stubs().Find(ids)->AddParam(platform::Utf8ToWide(key), platform::Utf8ToWide(value));
    }
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = wnd.BuildSlowCfgBody();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_SlowBodyBaseline(benchmark::State& state) {
  std::vector<PlainClient> plain = PlainClients(static_cast<int>(state.range(0)));
  const std::pair<const char*, std::string> identity[] = {
      {"mid", platform::WideToUtf8(GetCachedMid())},
      {"m2", platform::WideToUtf8(GetCachedMid2())},
      {"app", platform::WideToUtf8(GetCachedApp())},
      {"appver", platform::WideToUtf8(GetCachedAppVer())},
      {"pid", platform::WideToUtf8(GetCachedPid())},
      {"modver", platform::WideToUtf8(GetCachedModVer())}};
  size_t bytes = 0;
  for (auto _ : state) {
    cJSON* root = cJSON_CreateObject();
    for (const auto& [name, value] : identity) {
      cJSON_AddStringToObject(root, name, value.c_str());
    }
    cJSON* data = cJSON_AddArrayToObject(root, "data");
    for (const PlainClient& client : plain) {
      cJSON* entry = cJSON_CreateObject();
      cJSON_AddStringToObject(entry, "ids", (client.ids + "_slow").c_str());
      for (const auto& [key, value] : client.params) {
        cJSON_AddStringToObject(entry, key.c_str(), value.c_str());
      }
      cJSON_AddStringToObject(cJSON_AddObjectToObject(entry, "crc32"), "a",
                              client.checksum.c_str());
      cJSON_AddItemToArray(data, entry);
    }
    char* text = cJSON_PrintUnformatted(root);
    std::string body(text);
    cJSON_free(text);
    cJSON_Delete(root);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_SlowBodyBaseline)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_SlowBody)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
  vvr::bench::ScratchFolders scratch("vvr-body-bench");
  if (!scratch.ok()) {
    return 1;
  }
  vvr::bench::InitializeWithRepetitions(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
