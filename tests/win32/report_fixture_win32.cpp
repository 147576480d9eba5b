// A library that starts a report and lets its host free it, for the test that the library of
// a report in flight stays loaded.

#include "stat/statistic_reporter.h"

extern "C" __declspec(dllexport) int StartReport(const wchar_t* url) {
  COrbStatisticImpl* reporter = StatisticReporter::Instance();
  return reporter != nullptr ? reporter->Send(url, TRUE) : 0;
}

extern "C" __declspec(dllexport) int WaitForReports(unsigned timeoutMs) {
  return StatisticReporter::WaitForReports(timeoutMs) ? 1 : 0;
}
