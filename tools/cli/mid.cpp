// vevovurerera mid: the machine identifiers and the hardware texts they come from.

#include <cjson/cJSON.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/hash.h"
#include "mid/hardware_ids.h"
#include "mid/machine_id.h"
#include "platform/text.h"
#include "tools/cli/command.h"
#include "tools/cli/output.h"

namespace vvr::cli {
namespace {

constexpr char kUsage[] =
    "Usage: vevovurerera mid [--json]\n"
    "\n"
    "Prints mid and mid2 as the service computes them (loading them from, or storing them\n"
    "in, the machine's registry store exactly as the service does), then the hardware texts\n"
    "they are computed from: the current generation's MAC, disk and processor texts with\n"
    "their mask (1 MAC, 2 disk, 8 processor) and the first-generation text in hex.\n"
    "With --json, prints one object with the members \"mid\", \"mid2\" and \"hardware\".\n"
    "\n"
    "Exit codes:\n"
    "  0  printed\n"
    "  1  mid2 could not be made\n"
    "  2  a wrong command line\n";

}  // namespace

// Gathers every value before printing, so the text and JSON forms show the same data. A failure to
// make mid2 is reported only at the end, after the other values are out.
int RunMid(Arguments args) {
  // Tested before the arguments are parsed, so help wins even beside an unknown argument.
  if (WantsHelp(args)) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  bool json = false;
  for (std::string_view arg : args) {
    if (arg == "--json") {
      json = true;
    } else {
      return UsageError("mid", "unknown argument '" + std::string(arg) + "'");
    }
  }
  // Both buffers start zeroed, so one left unwritten converts to an empty text. The 260 is
  // repeated in the calls below as the capacity and must change with the arrays.
  wchar_t mid[260] = {};
  wchar_t mid2[260] = {};
  GetMid(mid, 260);
  HRESULT mid2Result = GetMid2(mid2, 260);
  HardwareRecord record;
  CollectHardwareIds(&record, vvr::kHardwareAll);
  std::string firstGeneration = vvr::FirstGenerationHardwareText();

  // The length comes from the string's size and not from a terminator, so zero bytes inside the
  // text reach the hex as well.
  std::string firstHex = HexLower(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(firstGeneration.data()), firstGeneration.size()));
  std::string midText = platform::WideToUtf8(mid);
  std::string mid2Text = platform::WideToUtf8(mid2);
  if (json) {
    JsonTree root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "mid", midText.c_str());
    cJSON_AddStringToObject(root.get(), "mid2", mid2Text.c_str());
    // The root owns this object once it is added, so freeing the root frees it too; it must not
    // get an owner of its own.
    cJSON* hardware = cJSON_AddObjectToObject(root.get(), "hardware");
    cJSON_AddStringToObject(hardware, "mac", record.mac.c_str());
    cJSON_AddStringToObject(hardware, "disk", record.disk.c_str());
    cJSON_AddStringToObject(hardware, "cpu", record.cpu.c_str());
    cJSON_AddNumberToObject(hardware, "mask", record.mask);
    // The first-generation text may hold raw bytes (a decoded serial): shown as hex.
    cJSON_AddStringToObject(hardware, "first_generation_hex", firstHex.c_str());
    PrintJsonLine(root.get());
  } else {
    printf("mid               %s\n", midText.c_str());
    printf("mid2              %s\n", mid2Text.c_str());
    printf("mac               %s\n", record.mac.c_str());
    printf("disk              %s\n", record.disk.c_str());
    printf("cpu               %s\n", record.cpu.c_str());
    printf("mask              %u\n", record.mask);
    printf("first generation  %s (hex)\n", firstHex.c_str());
  }
  // Checked last, so a script gets the output even when the exit code is 1. The message goes to
  // standard error, which leaves the JSON line on standard output parseable.
  if (mid2Result != S_OK) {
    PrintError("mid2 could not be made");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace vvr::cli
