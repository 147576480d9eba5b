// Feeds arbitrary documents to the three readers of the configuration engine; the first byte
// picks the reader (module list, all configuration, slow answer, slow cache file). Beyond "no
// crash", every text a reader stores must itself be one complete JSON value: clients and the
// cache file take those texts as JSON.

#include <cjson/cJSON.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_docs.h"

namespace {

// Checked with the reader alone, in place: a Document's value stack, like the reader's string
// stack, does arithmetic on a null pointer on its first push.
bool IsOneJsonValue(std::string text) {
  rapidjson::Reader reader;
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::InsituStringStream stream(text.data());
  return !reader.Parse<rapidjson::kParseInsituFlag>(stream, ignore).IsError();
}

bool CJsonReadsWhole(const std::string& text) {
  cJSON* json = cJSON_ParseWithLengthOpts(text.c_str(), text.size() + 1, nullptr, 1);
  cJSON_Delete(json);
  return json != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      CVersionCfgMap map;
      ParseVersionDoc(doc, map);
      break;
    }
    case 1: {
      CAllCfgMap map;
      std::vector<std::string> added;
      if (ParseAllCfgDoc(doc, map, added)) {
        map.ForEach([](std::string_view, std::string_view text) {
          if (!CJsonReadsWhole(std::string(text))) {
            abort();
          }
        });
      }
      break;
    }
    default: {
      CSlowCfgMap map;
      ParseSlowCfgDoc(doc, map, data[0] % 4 == 3);
      // Whether the parse failed late or not, whatever reached the map was rebuilt whole.
      for (const std::string& key : map.Keys()) {
        std::string text = map.Find(key)->data();
        if (!text.empty() && !IsOneJsonValue(text)) {
          abort();
        }
      }
      break;
    }
  }
  return 0;
}
