// What a process holds, read from /proc: its open descriptors, its threads and the processor
// time it has used. For the tests that check that a long-running process gives back what its
// peers made it take, and that it does not spin while it waits. Windows has no /proc: there
// every count is -1, and the cases that need them stay Linux-only.

#ifndef VVR_TESTS_SUPPORT_PROCESS_COUNTS_H_
#define VVR_TESTS_SUPPORT_PROCESS_COUNTS_H_

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace vvr::testing {

namespace process_counts_detail {

inline std::filesystem::path ProcFolder(int pid) {
  return std::filesystem::path("/proc") / (pid == 0 ? std::string("self") : std::to_string(pid));
}

inline int CountEntries(const std::filesystem::path& folder) {
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

}  // namespace process_counts_detail

// The open descriptors of process `pid` (0: this one), counted the same way every time (for
// this process the count includes the one that reads the folder); -1 when it cannot be read.
inline int OpenDescriptorCount(int pid = 0) {
  return process_counts_detail::CountEntries(process_counts_detail::ProcFolder(pid) / "fd");
}

// The threads of process `pid` (0: this one); -1 when they cannot be read.
inline int ThreadCount(int pid = 0) {
  return process_counts_detail::CountEntries(process_counts_detail::ProcFolder(pid) / "task");
}

// User and system time the process has used, in milliseconds; -1 when it cannot be read.
inline int64_t CpuTimeMs(int pid) {
  std::ifstream file(process_counts_detail::ProcFolder(pid) / "stat");
  std::string line;
  if (!std::getline(file, line)) {
    return -1;
  }
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  int64_t userTicks = -1;
  int64_t systemTicks = -1;
  // Fields 3 onwards follow the name; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) {
      userTicks = std::stoll(field);
    } else if (index == 15) {
      systemTicks = std::stoll(field);
    }
  }
  if (userTicks < 0 || systemTicks < 0) {
    return -1;
  }
#ifdef _WIN32
  return -1;
#else
  return (userTicks + systemTicks) * 1000 / sysconf(_SC_CLK_TCK);
#endif
}

// A size field of /proc/PID/status in KiB ("VmRSS" the resident set, "VmHWM" its peak); -1 when
// it cannot be read.
inline int64_t StatusKib(int pid, const std::string& field) {
  std::ifstream file(process_counts_detail::ProcFolder(pid) / "status");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Makes the peak resident set ("VmHWM") start again from the current one; false when the
// system does not allow it.
inline bool ResetPeakResident(int pid) {
  std::ofstream refs(process_counts_detail::ProcFolder(pid) / "clear_refs");
  refs << "5";
  refs.flush();
  return static_cast<bool>(refs);
}

}  // namespace vvr::testing

#endif  // VVR_TESTS_SUPPORT_PROCESS_COUNTS_H_
