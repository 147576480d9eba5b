// The helper programs of the tests report to their driver in whole lines on standard output,
// written from several threads: each line goes out at once and is never torn by another.

#ifndef VVR_TESTS_SUPPORT_LINE_OUTPUT_H_
#define VVR_TESTS_SUPPORT_LINE_OUTPUT_H_

#include <cstdio>
#include <mutex>
#include <string>

namespace vvr::testing {

inline void PrintLine(const std::string& line) {
  static std::mutex output;
  std::lock_guard<std::mutex> lock(output);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace vvr::testing

#endif  // VVR_TESTS_SUPPORT_LINE_OUTPUT_H_
