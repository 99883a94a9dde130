// kolv-ui-harness: the real command table and manager behind the same page, served over loopback
// HTTP so that a browser test can drive the page without the window. Prints its base address
// (http://127.0.0.1:PORT/TOKEN/) as its only stdout line and ends when its standard input closes.
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/rand.h>

#include "app/shell/app_context.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/external.hpp"
#include "app/shell/page_assets.hpp"
#include "app/shell/startup.hpp"
#include "common/external_request.hpp"
#include "common/json_fields.hpp"
#include "core/torrent/settings.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;

// Flushes the C streams, then leaves without running destructors or exit handlers, so threads
// still inside the server or the app never see their static objects destroyed. It can therefore be
// called from whichever thread decides to end.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// One listener of the event stream.
struct Subscriber {
  // Guards `chunks`: emit appends at the back, and the stream's provider takes from the front.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> chunks;
};

// Stands in for the window: each event is queued for every open stream, and the server threads do
// the sending. Locks are taken in one order, the set's mutex and then a subscriber's; the stream
// side holds only the latter, so the two cannot deadlock.
class HarnessFrontend : public Frontend {
 public:
  void emit(const std::string& event, const ordered_json& payload) override {
    // The blank line ends the event. The payload has to serialise to a single line, since a raw
    // newline would cut the data field short.
    const std::string chunk = fmt::format("event: {}\ndata: {}\n\n", event, dump_json(payload));
    std::lock_guard lock(mutex_);
    for (const auto& s : subscribers_) {
      std::lock_guard sl(s->mutex);
      s->chunks.push_back(chunk);
      s->cv.notify_all();
    }
  }
  void show_main_window() override {}
  void exit_program(int code) override { end_process(code); }

  // A listener gets only what is emitted after it joins; earlier events are not replayed. Shared
  // ownership keeps the queue alive until both the set and the stream's callbacks let go of it.
  std::shared_ptr<Subscriber> subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lock(mutex_);
    subscribers_.insert(s);
    return s;
  }
  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(s);
  }

 private:
  std::mutex mutex_;
  std::set<std::shared_ptr<Subscriber>> subscribers_;
};

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fprintf(stderr, "kolv-ui-harness: no random bytes\n");
    end_process(1);
  }
  std::string hex;
  // Two digits per byte keep leading zeros, so 10 becomes "0a" and the token has 64 characters.
  // Hex digits also mean nothing special in the route patterns, which the server reads as regular
  // expressions.
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Failures go out with status 200 too; the body built by http_answer_body tells them apart.
void answer_json(httplib::Response& res, const std::string& body) {
  res.status = 200;
  res.set_content(body, "application/json");
}

}  // namespace

int main() {
  // A browser that closes its event stream must make the write fail, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Opening files or powering off must never happen from a test.
  const char* dry = std::getenv("KOLV_DRY_RUN_ACTIONS");
  // A value set by the caller is kept and a missing variable gets defined. The environment is
  // changed here, before the app and the server start their work, because setenv must not race
  // with readers in other threads.
  setenv("KOLV_DRY_RUN_ACTIONS", dry ? dry : "", 1);
  // Helper-tool installs never leave loopback.
  setenv("KOLV_TOOLS_MIRROR", "http://127.0.0.1:9/", 0);
  // The page may ask for a torrent's files with the default settings (DHT on): never from a test.
  core::keep_torrent_dht_off();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Static objects let the route handlers use them without capturing. The services are released
  // from their owner on purpose: they live until the process ends.
  static HarnessFrontend frontend;
  static AppContext app(frontend, *make_services().release(), {"kolv-ui-harness"});
  SetupHooks hooks;  // no tray without a desktop
  if (auto s = setup_app(app, hooks); !s) {
    std::fprintf(stderr, "kolv-ui-harness: %s\n", chain_text(s.error()).c_str());
    end_process(1);
  }

  static httplib::Server server;
  const std::string token = random_token();
  // Binding comes before the routes because the port is part of the Host and Origin values checked
  // below; requests are served only from listen_after_bind on.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "kolv-ui-harness: could not bind 127.0.0.1\n");
    end_process(1);
  }
  const std::string host = fmt::format("127.0.0.1:{}", port);
  const std::string origin = "http://" + host;
  const std::string base = "/" + token + "/";

  // Only this address may talk to the harness: other Host names (DNS rebinding) and other origins
  // (another page in the same browser) are refused.
  server.set_pre_routing_handler([host, origin](const httplib::Request& req, httplib::Response& res) {
    const std::string h = req.get_header_value("Host");
    // A request without an Origin header passes, as plain page loads send none. Host must match
    // exactly: with port 40000, "localhost:40000" gets 403 even though it reaches the same socket.
    const bool origin_ok = !req.has_header("Origin") || req.get_header_value("Origin") == origin;
    if (h != host || !origin_ok) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto serve_asset = [](const std::string& path) {
    // The path is captured by copy, since the handler outlives this call.
    return [path](const httplib::Request&, httplib::Response& res) {
      auto asset = find_page_asset(path);
      if (!asset) {
        res.status = 404;
        return;
      }
      res.set_header("Cache-Control", "no-store");
      res.set_content(std::string(asset->bytes), std::string(asset->mime));
    };
  };
  server.Get(base, serve_asset("index.html"));
  server.Get(base + "index.html", serve_asset("index.html"));
  server.Get(base + "assets/app.js", serve_asset("assets/app.js"));
  server.Get(base + "assets/style.css", serve_asset("assets/style.css"));

  server.Post(base + "api/cmd/(.+)", [](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    JsonValue args;
    // An empty body and a JSON null both reach the command as an empty object.
    args.kind = JsonValue::Kind::Object;
    if (!req.body.empty()) {
      auto parsed = parse_json_value(req.body);
      if (!parsed) {
        answer_json(res, http_answer_body(std::unexpected(outer_text(parsed.error()))));
        return;
      }
      if (parsed->kind != JsonValue::Kind::Null) args = std::move(*parsed);
    }
    // Makes a command that may answer later, or on another thread, look like a plain request: this
    // server thread blocks until the callback delivers. The promise is shared so that the callback
    // can be copied. The callback must run exactly once, as a second set_value throws and a
    // dropped promise makes get() throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    dispatch_command(app, name, args, [promise](Answer a) { promise->set_value(std::move(a)); });
    answer_json(res, http_answer_body(future.get()));
  });

  server.Get(base + "api/events", [](const httplib::Request&, httplib::Response& res) {
    auto sub = frontend.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          // The server calls this provider again and again; each call sends one queued event or,
          // after ten quiet seconds, a keep-alive.
          std::unique_lock lock(sub->mutex);
          sub->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !sub->chunks.empty(); });
          if (sub->chunks.empty()) {
            lock.unlock();
            // A line starting with a colon is a comment that the browser ignores. The write also
            // reveals a client that has gone: it returns false, the stream ends and the callback
            // below unsubscribes.
            return sink.write(": keep-alive\n\n", 14);
          }
          std::string chunk = std::move(sub->chunks.front());
          sub->chunks.pop_front();
          // Released before writing, so a slow browser cannot hold up emit, which waits for this
          // mutex while holding the one for all subscribers.
          lock.unlock();
          return sink.write(chunk.data(), chunk.size());
        },
        [sub](bool) { frontend.unsubscribe(sub); });
  });

  static std::mutex pick_mutex;
  static std::optional<std::string> next_pick;
  server.Post(base + "api/pick", [](const httplib::Request& req, httplib::Response& res) {
    auto parsed = parse_json_value(req.body);
    if (!parsed) return answer_json(res, http_answer_body(std::unexpected(outer_text(parsed.error()))));
    // The request is only checked, so a malformed one fails; its content does not affect the
    // answer.
    if (auto p = parse_pick_request(*parsed); !p) return answer_json(res, http_answer_body(std::unexpected(outer_text(p.error()))));
    std::optional<std::string> value;
    {
      std::lock_guard lock(pick_mutex);
      // The swap uses the prepared answer up. After pick-next with "/tmp/a", the first pick
      // returns "/tmp/a" and the second null.
      value.swap(next_pick);
    }
    answer_json(res, http_answer_body(value ? dump_json(json(*value)) : std::string("null")));
  });
  server.Post(base + "api/test/pick-next", [](const httplib::Request& req, httplib::Response& res) {
    auto parsed = parse_json(req.body);
    if (!parsed || !parsed->is_object() || !parsed->contains("path") ||
        !((*parsed)["path"].is_string() || (*parsed)["path"].is_null()))
      return answer_json(res, http_answer_body(std::unexpected(std::string("expected {\"path\": text or null}"))));
    std::lock_guard lock(pick_mutex);
    next_pick = (*parsed)["path"].is_null() ? std::nullopt : std::optional<std::string>((*parsed)["path"].get<std::string>());
    answer_json(res, http_answer_body(std::string("null")));
  });
  server.Post(base + "api/test/emit", [](const httplib::Request& req, httplib::Response& res) {
    auto parsed = parse_ordered_json(req.body);
    // A missing "event" is added as null by operator[] and then fails is_string, so it needs no
    // check of its own.
    if (!parsed || !parsed->is_object() || !(*parsed)["event"].is_string())
      return answer_json(res, http_answer_body(std::unexpected(std::string("expected {\"event\": text, \"payload\": value}"))));
    frontend.emit((*parsed)["event"].get<std::string>(), parsed->value("payload", ordered_json(nullptr)));
    answer_json(res, http_answer_body(std::string("null")));
  });
  server.Post(base + "api/test/external", [](const httplib::Request& req, httplib::Response& res) {
    auto parsed = parse_json(req.body);
    if (!parsed || !parsed->is_array())
      return answer_json(res, http_answer_body(std::unexpected(std::string("expected a list of requests"))));
    std::vector<ExternalRequest> requests;
    // The whole list is converted before the app sees any of it, so one bad item rejects all.
    for (const auto& item : *parsed) {
      auto r = external_request_from_json(item);
      if (!r) return answer_json(res, http_answer_body(std::unexpected(outer_text(r.error()))));
      requests.push_back(std::move(*r));
    }
    accept_external_requests(app, std::move(requests));
    answer_json(res, http_answer_body(std::string("null")));
  });

  // Printed once the port is bound and the routes are set. std::endl flushes, without which a test
  // reading through a pipe could wait forever.
  std::cout << "http://" << host << base << std::endl;

  // The test that started the harness ends it by closing its standard input.
  std::thread([] {
    char buf[256];
    // Input is discarded; read returns 0 once the other end closes, or a negative value on error,
    // and both end the process.
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    end_process(0);
  }).detach();

  server.listen_after_bind();
  end_process(0);
}
