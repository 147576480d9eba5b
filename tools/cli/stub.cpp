// vevovurerera stub: a client of the service on the command line. Registers as one stub, adds
// parameters, and prints every push it receives as one JSON line.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/stop_signal.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "tools/cli/command.h"
#include "tools/cli/edition_choice.h"
#include "vevovurerera/client.h"

namespace vvr::cli {
namespace {

using namespace std::chrono_literals;
using vevovurerera::Result;

constexpr char kUsage[] =
    "Usage: vevovurerera stub --stub-id ID --ids IDS [--param KEY=VALUE]... [--count N]\n"
    "                         [--timeout SECONDS] [--unregister]\n"
    "                         [--edition PRODUCT_CODE | --class NAME --prefix PREFIX]\n"
    "\n"
    "Opens the service's channel as stub ID, registers the ids string IDS and adds each\n"
    "parameter to that registration (in the order given), then prints every push it\n"
    "receives as one line of JSON on standard output, flushed at once:\n"
    "  {\"type\":4,\"stub\":\"ID\",\"ids\":\"IDS\",\"event\":3,\"data\":\"...\"}\n"
    "type 4 carries the configuration of IDS, type 5 its slow configuration, in the same\n"
    "shape; event is 1 (current), 2 (deleted) or 3 (updated); data is the pushed UTF-8 text\n"
    "as a JSON string (a byte sequence that is not UTF-8 becomes U+FFFD).\n"
    "\n"
    "  --count N          exit after N pushes (N >= 1); without it, run until SIGINT or\n"
    "                     SIGTERM\n"
    "  --timeout SECONDS  give up when SECONDS (a decimal number) pass first (exit code 3)\n"
    "  --unregister       unregister IDS before exiting, waiting up to 6 s for it to be sent\n"
    "\n"
    "The service's window names come from the edition the tool is installed in, found as\n"
    "the service finds it: its host executable one folder above the tool's own folder (or\n"
    "beside the tool). --edition chooses the edition by its product code instead, and\n"
    "--class with --prefix give the main-window class name and the stub window prefix\n"
    "themselves. While the service's window does not exist the stub says so once on\n"
    "standard error and waits for it.\n"
    "\n"
    "Exit codes:\n"
    "  0  after N pushes, or on SIGINT or SIGTERM\n"
    "  1  the stub could not be opened (no edition found, say), or the unregistration\n"
    "     not sent\n"
    "  2  a wrong command line\n"
    "  3  the timeout passed first\n";

constexpr int kExitTimeout = 3;

// Limit for the Flush that follows Unregister in RunStub. The usage text promises the same 6 s, so
// the two must change together.
constexpr auto kUnregisterWait = 6s;
// Longest single WaitForPush in RunStub. The signal handler only sets a flag, so the wait has to
// end regularly for the loop to look at it; a stop is noticed after about 50 ms at most when no
// push comes.
constexpr auto kPollSlice = 50ms;

// An empty string stands for an option that was not given, so an explicitly empty value such as
// --edition "" counts as absent in the checks at the end of Parse.
struct StubArgs {
  std::string stubId;
  std::string ids;
  // A vector of pairs rather than a map: it keeps the command line's order, and a repeated KEY
  // stays as a second entry.
  std::vector<std::pair<std::string, std::string>> params;
  long count = 0;         // 0: until a signal
  double timeoutSec = 0;  // 0: none
  bool unregister = false;
  std::string edition;
  std::string mainClass;
  std::string prefix;
};

int Usage(const std::string& message) {
  return UsageError("stub", message);
}

// Parses the arguments into *out; returns kExitOk, or the exit code of a wrong command line.
int Parse(Arguments args, StubArgs* out) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    bool isSwitch = flag == "--unregister";
    // Handled before the check for a following value, because this is the one flag that takes
    // none.
    if (isSwitch) {
      out->unregister = true;
      continue;
    }
    // Unknown flags are turned away before the value check, so a mistyped last argument is
    // reported as unknown and not as lacking a value.
    if (flag != "--stub-id" && flag != "--ids" && flag != "--param" && flag != "--count" &&
        flag != "--timeout" && flag != "--edition" && flag != "--class" && flag != "--prefix") {
      return Usage("unknown argument '" + std::string(flag) + "'");
    }
    if (i + 1 >= args.size()) {
      return Usage(std::string(flag) + " needs a value");
    }
    // Steps over the value so that the loop does not read it as a flag. It is taken as it stands,
    // even if it looks like one: "--stub-id --ids" gives the ID "--ids". Except for --param, a
    // repeated flag overwrites the earlier value.
    std::string value(args[++i]);
    if (flag == "--stub-id") {
      out->stubId = value;
    } else if (flag == "--ids") {
      out->ids = value;
    } else if (flag == "--param") {
      // Splits at the first equals sign only: "a=b=c" gives key "a" and value "b=c", "a=" gives an
      // empty value, and "=b" is refused.
      size_t equals = value.find('=');
      if (equals == std::string::npos || equals == 0) {
        return Usage("--param takes KEY=VALUE with a non-empty KEY, not '" + value + "'");
      }
      out->params.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (flag == "--count") {
      char* end = nullptr;
      long count = strtol(value.c_str(), &end, 10);
      // The end pointer must reach the terminator, so "5x" is refused although strtol reads a 5
      // from it. Refusing 0 keeps that value free to mean "no limit" in StubArgs.
      if (value.empty() || *end != '\0' || count < 1) {
        return Usage("--count takes a whole number of at least 1, not '" + value + "'");
      }
      out->count = count;
    } else if (flag == "--timeout") {
      char* end = nullptr;
      double seconds = strtod(value.c_str(), &end);
      // Written as !(seconds > 0) so that NaN, which fails every comparison, is refused too. The
      // upper bound refuses infinity and keeps the conversion to clock ticks in RunStub in range:
      // 1e9 s is 1e18 ns, below the 64-bit limit of about 9.2e18.
      if (value.empty() || *end != '\0' || !(seconds > 0) || seconds > 1e9) {
        return Usage("--timeout takes a positive number of seconds, not '" + value + "'");
      }
      out->timeoutSec = seconds;
    } else if (flag == "--edition") {
      out->edition = value;
    } else if (flag == "--class") {
      out->mainClass = value;
    } else {
      out->prefix = value;
    }
  }
  if (out->stubId.empty()) {
    return Usage("stub needs --stub-id ID");
  }
  if (out->ids.empty()) {
    return Usage("stub needs --ids IDS");
  }
  // True when exactly one of the two is given; both or neither pass.
  if (out->mainClass.empty() != out->prefix.empty()) {
    return Usage("--class and --prefix go together");
  }
  if (!out->edition.empty() && !out->mainClass.empty()) {
    return Usage("--edition and --class/--prefix exclude each other");
  }
  return kExitOk;
}

// `text` as a JSON string: quotes, backslashes and control characters escaped, the rest as
// UTF-8.
std::string JsonString(const std::string& text) {
  // The round trip through wide text replaces byte sequences that are not UTF-8, so the output
  // line stays valid.
  std::string valid = platform::WideToUtf8(platform::Utf8ToWide(text));
  std::string out = "\"";
  // Going byte by byte is enough: every byte of a multi-byte UTF-8 character is 0x80 or above and
  // cannot match a case below.
  for (char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Why no edition could be used, and how to choose one.
std::string NoEditionText(const StubArgs& stub) {
  const std::string choose = "; choose one with --edition CODE (" + EditionCodes(true) +
                             ") or give --class NAME --prefix PREFIX";
  if (!stub.edition.empty()) {
    return "no edition with product code '" + stub.edition + "' and window names" + choose;
  }
  return "no edition found beside the tool and no window names given" + choose;
}

// The service's window the stub talks to, as the client library finds it; empty when unknown.
std::wstring ServiceWindowName(const StubArgs& stub) {
  if (!stub.mainClass.empty()) {
    return platform::Utf8ToWide(stub.mainClass);
  }
  const EditionRow* row = stub.edition.empty() ? EditionOfTool() : EditionByCode(stub.edition);
  // An unknown edition and one without a window class both give an empty name, on which
  // SayWhenNoServiceRuns stays silent.
  return row != nullptr && row->mainWndClass != nullptr ? row->mainWndClass : L"";
}

// Says once, on standard error, that the service is not there yet; the client keeps looking.
void SayWhenNoServiceRuns(const StubArgs& stub) {
  std::wstring name = ServiceWindowName(stub);
  if (!name.empty() && !platform::FindWindow(name, name)) {
    PrintError("waiting for the service: no window '" + platform::WideToUtf8(name) +
               "' exists yet");
  }
}

// "timed out after 0.5 s: 1 of 2 pushes received", or without a count "...: 1 push received".
std::string TimeoutText(const StubArgs& stub, long received) {
  char seconds[32];
  snprintf(seconds, sizeof(seconds), "%g", stub.timeoutSec);
  std::string pushes = std::to_string(received);
  if (stub.count > 0) {
    pushes += " of " + std::to_string(stub.count) + " pushes";
  } else {
    pushes += received == 1 ? " push" : " pushes";
  }
  return std::string("timed out after ") + seconds + " s: " + pushes + " received";
}

void PrintPush(const vevovurerera::Push& push) {
  std::string line = "{\"type\":" + std::to_string(push.type) +
                     ",\"stub\":" + JsonString(push.stub) + ",\"ids\":" + JsonString(push.ids) +
                     ",\"event\":" + std::to_string(push.event) +
                     ",\"data\":" + JsonString(push.data) + "}\n";
  // JsonString escapes line breaks inside the data, so one push is always one line. The flush
  // matters when stdout is a pipe, where the line would otherwise sit in the buffer.
  fputs(line.c_str(), stdout);
  fflush(stdout);
}

}  // namespace

int RunStub(Arguments args) {
  if (WantsHelp(args)) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  StubArgs stub;
  if (int code = Parse(args, &stub); code != kExitOk) {
    return code;
  }

  platform::StopSignal stop;

  vevovurerera::ClientOptions options;
  options.stubId = stub.stubId;
  options.mainWindowClass = stub.mainClass;
  options.stubWindowPrefix = stub.prefix;
  options.productCode = stub.edition;
  Result opened = Result::kOk;
  std::unique_ptr<vevovurerera::Client> client =
      vevovurerera::Client::Open(std::move(options), &opened);
  if (!client) {
    std::string why =
        opened == Result::kNoEdition ? NoEditionText(stub) : vevovurerera::ResultText(opened);
    PrintError("cannot open stub '" + stub.stubId + "': " + why);
    return kExitFailed;
  }
  client->Register(stub.ids);
  for (const auto& [key, value] : stub.params) {
    client->AddParam(stub.ids, key, value);
  }
  SayWhenNoServiceRuns(stub);

  using Clock = std::chrono::steady_clock;
  const bool limited = stub.timeoutSec > 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(limited ? stub.timeoutSec : 0));
  int code = kExitOk;
  long received = 0;
  while (!stop.Requested() && (stub.count == 0 || received < stub.count)) {
    auto slice = kPollSlice;
    if (limited) {
      Clock::time_point now = Clock::now();
      if (now >= deadline) {
        PrintError(TimeoutText(stub, received));
        code = kExitTimeout;
        break;
      }
      slice = std::min<std::chrono::milliseconds>(
          slice, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    vevovurerera::Push push;
    Result waited = client->WaitForPush(&push, slice);
    if (waited == Result::kOk) {
      PrintPush(push);
      ++received;
    } else if (waited != Result::kTimedOut) {
      PrintError(std::string("the stub stopped receiving: ") + vevovurerera::ResultText(waited));
      code = kExitFailed;
      break;
    }
  }

  if (stub.unregister) {
    client->Unregister(stub.ids);
    if (client->Flush(kUnregisterWait) != Result::kOk) {
      PrintError("the unregistration of '" + stub.ids + "' could not be sent");
      if (code == kExitOk) {
        code = kExitFailed;
      }
    }
  }
  client->Close();
  return code;
}

}  // namespace vvr::cli
