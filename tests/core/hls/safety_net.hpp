#pragma once
// A pause that fires by itself after a generous time, so a test of a wait that should end on its
// own fails (with Cancelled) instead of hanging when the wait never ends.
#include <chrono>
#include <thread>

#include "common/cancel.hpp"

namespace kolv::test {

class SafetyNet {
 public:
  explicit SafetyNet(const CancellationToken& token, std::chrono::seconds after = std::chrono::seconds(30))
      : thread_([token, after, stop = stop_] {
          if (!stop.wait_for(after)) token.cancel();
        }) {}
  ~SafetyNet() {
    stop_.cancel();
    thread_.join();
  }
  SafetyNet(const SafetyNet&) = delete;
  SafetyNet& operator=(const SafetyNet&) = delete;

 private:
  CancellationToken stop_;
  std::thread thread_;
};

}  // namespace kolv::test
