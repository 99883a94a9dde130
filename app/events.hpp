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
  // The same for a payload that is JSON text already (the download list, joined from rows kept as
  // text). Sinks that pass text on override it; this one reads the text back for emit().
  virtual void emit_json_text(const std::string& event, std::string payload_json) {
    auto payload = kolv::ordered_json::parse(payload_json, nullptr, false);
    if (!payload.is_discarded()) emit(event, payload);
  }
};

}  // namespace kolv::app
