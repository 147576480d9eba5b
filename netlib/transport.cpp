/*
 * Turns transport-neutral facts about a transfer into what a task reports, and supplies the limits
 * and checks used on the way there. Time-outs come from the environment, with a fallback for each.
 * Body bytes pass through one capped append, and the final outcome is reduced to a status, two
 * error numbers and clamped lengths. The functions keep no changing state between calls.
 */
#include "netlib/transport.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

namespace vvr::netlib {

namespace {

// The whole text must parse: "500ms" stops before the end, "-5" fails the sign check and an
// out-of-range number sets the error, so each yields the fallback.
long MillisecondsFromEnvironment(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) {
    return fallback;
  }
  const char* end = text + std::strlen(text);
  long value = 0;
  auto [last, error] = std::from_chars(text, end, value);
  if (error != std::errc() || last != end || value <= 0) {
    return fallback;
  }
  return value;
}

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::uint32_t ClampToU32(std::int64_t value) {
  if (value < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(value) > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(value);
}

std::int32_t ClampToI32(std::int64_t value) {
  if (value < 0) {
    return 0;
  }
  return value > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                          : static_cast<std::int32_t>(value);
}

}  // namespace

TransferLimits LimitsFromEnvironment() {
  return TransferLimits{
      MillisecondsFromEnvironment(kConnectTimeoutVariable, kDefaultConnectTimeoutMs),
      MillisecondsFromEnvironment(kTotalTimeoutVariable, kDefaultTotalTimeoutMs)};
}

bool AppendWithinCap(std::string* body, const char* data, std::size_t length) {
  // Subtracting avoids overflow in a sum, but relies on the body never already exceeding the cap,
  // or the unsigned difference would wrap.
  if (length > kMaxBodyBytes - body->size()) {
    return false;
  }
  try {
    body->append(data, length);
  } catch (const std::bad_alloc&) {
    return false;  // never unwind through the transport's own library
  }
  return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal reads as many characters from b as a
  // holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool HasHeader(const RequestSettings& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& header) { return EqualsIgnoreCase(header.first, name); });
}

HttpTaskResult MakeResult(const TransferOutcome& outcome) {
  HttpTaskResult result;
  std::memset(&result, 0, sizeof(result));
  const bool success = outcome.httpStatus >= 200 && outcome.httpStatus <= 299;
  const bool deliverCutShort = outcome.cutShort && success && !outcome.decoded;
  // A transport error outranks the HTTP status, so a 404 cut short is a transfer error. A plain
  // 200 cut at 400 of 1000 bytes is done, with lengths 400 and 1000.
  if (outcome.error != 0 && !deliverCutShort) {
    result.status = kHttpTaskTransferError;
  } else if (success) {
    result.status = kHttpTaskDone;
  } else {
    result.status = kHttpTaskHttpError;
  }
  result.firstError = outcome.error;
  result.secondError = static_cast<std::int32_t>(outcome.httpStatus);
  // Static, because the result keeps a pointer into the string after this function returns; a
  // caller's body must likewise outlive the result.
  static const std::string kNothing;
  const std::string& body = outcome.body != nullptr ? *outcome.body : kNothing;
  result.pHttpData = body.c_str();
  result.dwHttpDataLen = static_cast<std::uint32_t>(body.size());
  // The announced length describes the encoded body; once decoded, only the delivered length
  // means anything to the caller. A failed transfer has nothing to check it against, and
  // whether its announcement was read before it failed depends on the transport.
  const bool failed = result.status == kHttpTaskTransferError;
  result.dwHttpDataCntLen = (outcome.decoded || outcome.announced < 0 || failed)
                                ? result.dwHttpDataLen
                                : ClampToU32(outcome.announced);
  result.extra = ClampToI32(outcome.wireBytes);
  return result;
}

}  // namespace vvr::netlib
