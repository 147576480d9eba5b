/*
 * Builds the search for a prefixed line on top of ReadLine, with one deadline shared by all the
 * reads.
 */
#include "tests/support/line_process.h"

namespace vvr::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, so a passed deadline becomes a wait of zero.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::optional<std::string> LineProcess::ReadUntil(std::string_view prefix,
                                                  std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::optional<std::string> line = ReadLine(std::chrono::milliseconds(MsLeft(deadline)));
    if (!line) {
      return std::nullopt;
    }
    // Matches at position 0 only: prefix "ready " turns "ready 42" into "42".
    if (line->rfind(prefix, 0) == 0) {
      return line->substr(prefix.size());
    }
    skipped_.push_back(*line);
  }
}

}  // namespace vvr::testing
