/*
 * Guards the shared manager with a lock, passes events on to the front end and orders the steps of
 * an exit.
 */
#include "app/shell/app_context.hpp"

#include "app/manager.hpp"
#include "common/paths.hpp"

namespace kolv::app {

namespace {
// Holds only a reference, so the front end must outlive every sink handed out.
struct ForwardingSink : EventSink {
  explicit ForwardingSink(Frontend& f) : frontend(f) {}
  void emit(const std::string& event, const ordered_json& payload) override { frontend.emit(event, payload); }
  void emit_json_text(const std::string& event, std::string payload_json) override {
    frontend.emit_json_text(event, std::move(payload_json));
  }
  Frontend& frontend;
};
}  // namespace

AppContext::AppContext(Frontend& f, Services& s, std::vector<std::string> args)
    : frontend(f), services(s), args_(std::move(args)) {}

// Returns a copy made under the lock, so the caller's manager stays alive even if set_manager
// replaces it meanwhile.
std::shared_ptr<DownloadManager> AppContext::manager() const {
  std::lock_guard lock(manager_lock_);
  return manager_;
}

void AppContext::set_manager(std::shared_ptr<DownloadManager> m) {
  std::lock_guard lock(manager_lock_);
  manager_ = std::move(m);
}

void AppContext::exit_program(int code) {
  // The list would otherwise come back showing the bytes of each download's last row write.
  if (auto m = manager()) m->save_before_exit();
  frontend.exit_program(code);
}

std::shared_ptr<EventSink> AppContext::event_sink() { return std::make_shared<ForwardingSink>(frontend); }

std::filesystem::path AppContext::app_dir_or_empty() const {
  auto dir = roaming_app_dir();
  return dir ? *dir : std::filesystem::path();
}

}  // namespace kolv::app
