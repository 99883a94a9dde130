#pragma once
// The one way events leave the manager. The shell connects it to the window; tests record what
// arrives. Payloads are ordered so that records keep their fixed key order on the wire.
#include <string>

#include "common/json.hpp"

namespace kolv::app {

struct EventSink {
  virtual ~EventSink() = default;
  // Hands one event to its listeners; must not block and must not throw. The manager never calls
  // it while holding its state lock.
  virtual void emit(const std::string& event, const kolv::ordered_json& payload) = 0;
};

}  // namespace kolv::app
