#include "core/http/multi_loop.hpp"

#include <algorithm>

namespace kolv::core {

namespace {

Status check(CURLMcode mc) {
  if (mc == CURLM_OK) return {};
  return fail(Error(curl_multi_strerror(mc)).context("HTTP transfer loop failed"));
}

}  // namespace

MultiLoop::MultiLoop(const CancellationToken& cancel) : cancel_(cancel), multi_(curl_multi_init()) {
  if (!multi_) return;
  // The connection cache of one job: as many as it may have connections.
  if (curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L) != CURLM_OK) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    return;
  }
  CURLM* m = multi_;
  cb_ = cancel_.on_cancel([m] { curl_multi_wakeup(m); });
}

MultiLoop::~MultiLoop() {
  if (!multi_) return;
  cancel_.remove_callback(cb_);
  curl_multi_cleanup(multi_);
}

Status MultiLoop::ready() const {
  if (!multi_) return fail("could not start the HTTP transfers");
  return {};
}

Status MultiLoop::add(CURL* easy) {
  return check(curl_multi_add_handle(multi_, easy));
}

void MultiLoop::remove(CURL* easy) {
  // Only fails for a handle that is not in this multi handle: nothing to undo then.
  (void)curl_multi_remove_handle(multi_, easy);
}

Status MultiLoop::perform() {
  int running = 0;
  return check(curl_multi_perform(multi_, &running));
}

Status MultiLoop::wait_until(Clock::time_point until) {
  auto now = Clock::now();
  long ms =
      until <= now ? 0 : static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
  ms = std::min(ms, 1000L);
  return check(curl_multi_poll(multi_, nullptr, 0, static_cast<int>(ms), nullptr));
}

}  // namespace kolv::core
