#pragma once
// The libcurl multi handle that drives every transfer of one job on the job's thread: add, perform,
// collect finished transfers, and poll until the next deadline; a cancellation of the job's token
// wakes the poll at once. Every libcurl result is turned into an error value.
#include <chrono>

#include <curl/curl.h>

#include "common/cancel.hpp"
#include "common/error.hpp"

namespace kolv::core {

class MultiLoop {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MultiLoop(const CancellationToken& cancel);
  ~MultiLoop();
  MultiLoop(const MultiLoop&) = delete;
  MultiLoop& operator=(const MultiLoop&) = delete;

  // Whether the multi handle could be made; every other call needs it.
  Status ready() const;
  CURLM* get() const { return multi_; }

  Status add(CURL* easy);
  // Takes a transfer out (its connection goes back to the cache or is closed).
  void remove(CURL* easy);
  Status perform();

  // Hands every finished transfer to on_done(easy handle, result).
  template <class F>
  void drain(F&& on_done) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) on_done(msg->easy_handle, msg->data.result);
    }
  }

  // Waits for socket activity, a cancellation, or `until` (at most one second).
  Status wait_until(Clock::time_point until);

 private:
  CancellationToken cancel_;
  CURLM* multi_;
  CancellationToken::CallbackId cb_ = 0;
};

}  // namespace kolv::core
