// FIFOs in place of the files the service reads, and a bound on a call that might wait for one
// for good: an open of a FIFO for reading waits until some process opens it for writing.

#ifndef VVR_TESTS_SUPPORT_FIFO_FILES_H_
#define VVR_TESTS_SUPPORT_FIFO_FILES_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace vvr::testing {

// Makes a FIFO at `path` (its parents too), replacing whatever is there. False, with a test
// failure, when it cannot.
bool MakeFifo(const std::filesystem::path& path);

// Runs `call` on a thread of its own and gives it `bound` to return. True when it did. A call
// still running then is set free, so that the test can end and report it: each of `fifos` is
// opened for reading and writing and closed again, every 10 ms until the call returns, which
// ends a wait in an open of either kind and leaves a read at the end of the stream (SIGPIPE is
// ignored from then on, so that a writer fails instead of ending the process).
bool ReturnsWithin(const std::function<void()>& call, std::chrono::milliseconds bound,
                   const std::vector<std::filesystem::path>& fifos);

}  // namespace vvr::testing

#endif  // VVR_TESTS_SUPPORT_FIFO_FILES_H_
