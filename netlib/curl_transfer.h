// One started request of the Linux transport: the libcurl easy handle, everything it points
// at, the bytes received so far, and the task to report to. Built and configured by the
// starting thread, then owned by the worker, which alone touches it while the multi handle
// holds it.

#ifndef VVR_NETLIB_CURL_TRANSFER_H_
#define VVR_NETLIB_CURL_TRANSFER_H_

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "netlib/transport.h"

namespace vvr::netlib {

// An answer above kMaxBodyBytes fails with CURLE_FILESIZE_EXCEEDED (announced) or
// CURLE_WRITE_ERROR (delivered).
class CurlTransfer {
 public:
  CurlTransfer(std::shared_ptr<NetTask> task, std::uint64_t id);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Sets the easy handle up for `request`. False when libcurl refused (out of memory).
  bool Configure(const RequestSettings& request, const TransferLimits& limits);

  std::uint64_t id() const { return id_; }
  CURL* easy() const { return easy_.get(); }

  // Reports the ended transfer to its task. Worker thread only, after the handle has left
  // the multi handle.
  void Finish(CURLcode code);

 private:
  struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  bool AddHeader(const std::string& line);

  std::shared_ptr<NetTask> task_;
  std::uint64_t id_;
  bool ungzip_ = false;
  // Whether the answer now arriving declared a Content-Encoding other than identity.
  bool encoded_ = false;
  std::string postData_;
  std::string body_;
  // Declared before the handle so that the handle, which points at them, goes first.
  std::unique_ptr<curl_slist, ListDeleter> headers_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
};

}  // namespace vvr::netlib

#endif  // VVR_NETLIB_CURL_TRANSFER_H_
