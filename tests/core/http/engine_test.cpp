#include "core/http/engine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "core/http/part_file.hpp"
#include "core/http/resume.hpp"
#include "core/owned.hpp"
#include "core/smart.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultRoute;
using test::FaultServer;

HttpTiming fast_timing() {
  HttpTiming t;
  t.chunk_timeout = 300ms;
  t.backoff_base = 1ms;
  t.backoff_cap = 5ms;
  t.progress_interval = 20ms;
  t.site_retry_step = 1ms;
  return t;
}

ProbeInfo probe_for(const FaultServer& s, const std::string& path, std::uint64_t size, bool resumable) {
  ProbeInfo p;
  p.size = size;
  p.final_url = s.url(path);
  p.file_name = "f.bin";
  p.resumable = resumable;
  return p;
}

std::string slurp(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<unreadable>");
}

struct Outcome {
  Result<fs::path> result;
  JobStatus last;
};

Outcome run(FaultServer& s, const std::string& path, const ProbeInfo& probe, const fs::path& dir,
            EngineOptions o, const CancellationToken& cancel = CancellationToken(),
            std::optional<std::string> name = std::nullopt, const HttpTiming& timing = fast_timing()) {
  auto clients = build_http_clients(o);
  EXPECT_TRUE(clients);
  auto [tx, rx] = make_job_status_channel();
  auto r = http_download(name, s.url(path), probe, dir, o, *clients, cancel, &tx, timing);
  return {std::move(r), rx.borrow()};
}

EngineOptions opts(std::uint64_t connections, std::uint32_t retries = 10, std::uint64_t min_segment = 65536) {
  EngineOptions o = default_engine_options();
  o.connections = connections;
  o.retries = retries;
  o.min_segment_size = min_segment;
  o.owned = std::make_shared<OwnedFiles>(MadeStore::in_memory(), 1);
  return o;
}

// The resume state the download keeps with its record, if any.
std::optional<std::string> saved_text(const EngineOptions& o) {
  auto v = o.owned->value(kResumeStateKey);
  return v ? *v : std::nullopt;
}

// A part file the download of `o` made earlier, holding `bytes`, with `state` kept as its resume state.
fs::path made_part(const EngineOptions& o, const fs::path& dir, const std::string& bytes,
                   const std::optional<SavedState>& state) {
  auto made = test::make_file_at(*o.owned, dir, numbered_names("f.bin", kPartSuffix), "part");
  EXPECT_TRUE(made);
  if (!made) return {};
  EXPECT_EQ(::pwrite(made->fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  if (state) {
    EXPECT_TRUE(o.owned->put_value(kResumeStateKey, saved_state_to_json(*state)));
  }
  return made->path;
}

// No state file is written beside a part file any more.
bool any_state_file(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".kolvpart.json") != std::string::npos) return true;
  return false;
}

TEST(HttpEngine, SegmentedFaults) {
  constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 17;
  struct Case {
    const char* name;
    std::function<void(FaultRoute&)> fault;
    EngineOptions options;
    std::optional<std::string> error;  // none: the file must come out byte-exact
    bool bytes_came = false;           // with an error: some bytes were written before it
  };
  const std::vector<Case> cases = {
      {"ranges honoured", [](FaultRoute&) {}, opts(8), std::nullopt},
      {"every answer cut short", [](FaultRoute& r) { r.cut_after = 200'000; }, opts(4, 60), std::nullopt},
      {"connection reset mid-body",
       [](FaultRoute& r) {
         r.cut_after = 150'000;
         r.reset = true;
       },
       opts(4, 60), std::nullopt},
      {"slow pacing", [](FaultRoute& r) { r.pace = 4 * 1024 * 1024; }, opts(4), std::nullopt},
      {"an interim 103 before every answer",
       [](FaultRoute& r) { r.interim = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"; }, opts(4),
       std::nullopt},
      {"speed limit pauses and resumes the transfers", [](FaultRoute&) {},
       [] {
         EngineOptions o = opts(4);
         o.speed_limit = 8 * 1024 * 1024;
         return o;
       }(),
       std::nullopt},
      {"errors, then good answers",
       [](FaultRoute& r) { r.status_for = [](std::size_t i) { return i < 3 ? 503 : 0; }; }, opts(1, 5),
       std::nullopt},
      {"ranges ignored", [](FaultRoute& r) { r.ranges = false; }, opts(2, 2),
       "segment failed after 2 retries: server did not honour the range request (200 OK)"},
      {"ranges ignored, body held back",
       [](FaultRoute& r) {
         r.ranges = false;
         r.stall_after_headers = true;
       },
       opts(1, 1), "segment failed after 1 retries: server did not honour the range request (200 OK)"},
      {"Content-Range starting elsewhere", [](FaultRoute& r) { r.range_shift = 1; }, opts(2, 2),
       "segment failed after 2 retries: server did not honour the range request (206 Partial Content)"},
      {"each range gzipped on its own",
       [](FaultRoute& r) {
         r.headers = {{"Content-Encoding", "gzip"}};
       },
       opts(2, 2),
       "segment failed after 2 retries: server did not honour the range request (206 Partial Content)"},
      {"Content-Length other than the range's", [](FaultRoute& r) { r.length_shift = -1; }, opts(2, 2),
       "segment failed after 2 retries: server did not honour the range request (206 Partial Content)"},
      {"close-delimited body running past its Content-Range",
       [](FaultRoute& r) {
         r.send_length = false;
         r.range_overrun = 1000;
       },
       opts(2, 2),
       "segment failed after 2 retries: server did not honour the range request (206 Partial Content)", true},
      {"Content-Range total other than the probe's size", [](FaultRoute& r) { r.total_shift = 1; },
       opts(2, 2),
       "segment failed after 2 retries: server did not honour the range request (206 Partial Content)"},
      {"always 503", [](FaultRoute& r) { r.status = 503; }, opts(1, 2),
       "segment failed after 2 retries: server did not honour the range request (503 Service Unavailable)"},
      {"stall after headers", [](FaultRoute& r) { r.stall_after_headers = true; }, opts(1, 1),
       "segment failed after 1 retries: connection timed out"},
      {"cut short, then refused",
       [](FaultRoute& r) {
         r.cut_after = 100'000;
         r.status_for = [](std::size_t i) { return i < 1 ? 0 : 503; };
       },
       opts(1, 1),
       "segment failed after 1 retries: server did not honour the range request (503 Service Unavailable)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    FaultRoute route = test::generated_route(kSize);
    c.fault(route);
    server.route("/f", route);
    test::TempDir dir;
    EngineOptions o = c.options;
    o.owned = std::make_shared<OwnedFiles>(MadeStore::in_memory(), 1);
    Outcome r = run(server, "/f", probe_for(server, "/f", kSize, true), dir.path(), o);
    EXPECT_FALSE(any_state_file(dir.path()));
    if (c.error) {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(chain_text(r.result.error()), *c.error);
      EXPECT_FALSE(fs::exists(dir.path() / "f.bin"));
      // The part file and its state are kept for the next attempt once a byte came; before that
      // they hold nothing worth keeping and go again.
      EXPECT_EQ(fs::exists(dir.path() / "f.bin.kolvpart"), c.bytes_came);
      EXPECT_EQ(saved_text(o).has_value(), c.bytes_came);
    } else {
      ASSERT_TRUE(r.result) << chain_text(r.result.error());
      EXPECT_EQ(*r.result, dir.path() / "f.bin");
      EXPECT_TRUE(slurp(*r.result) == test::generated_body(kSize)) << "content differs";
      EXPECT_FALSE(fs::exists(dir.path() / "f.bin.kolvpart"));
      EXPECT_EQ(r.last.stage, JobStage::Done);
      EXPECT_EQ(r.last.downloaded, kSize);
      ASSERT_EQ(r.last.networks.size(), 1u);
      EXPECT_EQ(r.last.networks[0].first, "default");
      for (const auto& q : server.requests()) EXPECT_TRUE(q.range) << "every segment request is ranged";
    }
  }
}

TEST(HttpEngine, SingleStream) {
  const std::string body = test::generated_body(5000);
  struct Case {
    const char* name;
    std::function<void(FaultRoute&)> fault;
    std::optional<std::string> error;
    std::optional<std::uint64_t> limit = std::nullopt;
    bool bytes_came = false;  // with an error: some bytes were written before it
  };
  const std::vector<Case> cases = {
      {"with a length", [](FaultRoute&) {}, std::nullopt},
      {"without a length", [](FaultRoute& r) { r.send_length = false; }, std::nullopt},
      {"under a speed limit", [](FaultRoute& r) { r.body = test::generated_body(300'000); }, std::nullopt,
       200'000},
      {"cut short", [](FaultRoute& r) { r.cut_after = 1000; },
       "connection closed early (1000 of 5000 bytes)", std::nullopt, true},
      // Failures before any byte: the part file the run made goes again.
      {"stall", [](FaultRoute& r) { r.stall_after_headers = true; }, "connection timed out"},
      {"closed after the head", [](FaultRoute& r) { r.cut_after = 0; },
       "connection closed early (0 of 5000 bytes)"},
      // The probe told the size: an answer without a length that closes short of it was cut.
      {"without a length, closed cleanly short of the probe's size",
       [](FaultRoute& r) {
         r.send_length = false;
         r.cut_after = 1000;
       },
       "connection closed early (1000 of 5000 bytes)", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    FaultRoute route = test::body_route(body);
    route.ranges = false;
    c.fault(route);
    server.route("/s", route);
    test::TempDir dir;
    EngineOptions o = opts(8);
    o.speed_limit = c.limit;
    Outcome r = run(server, "/s", probe_for(server, "/s", 5000, false), dir.path(), o);
    if (c.error) {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(chain_text(r.result.error()), *c.error);
      EXPECT_EQ(r.last.downloaded > 0, c.bytes_came);
      // A plain stream starts again from the first byte: a failed run leaves no data file.
      EXPECT_FALSE(fs::exists(dir.path() / "f.bin.kolvpart"));
      EXPECT_EQ(r.last.connections, 1u);
      EXPECT_EQ(r.last.size, 5000u);
    } else {
      ASSERT_TRUE(r.result) << chain_text(r.result.error());
      EXPECT_TRUE(slurp(*r.result) == route.body);
      EXPECT_EQ(r.last.connections, 1u);
      // Its bytes count against the network of its one client, as a segmented download's do.
      EXPECT_EQ(r.last.networks, (std::vector<std::pair<std::string, std::uint64_t>>{{"default", route.body.size()}}));
    }
    for (const auto& q : server.requests()) EXPECT_FALSE(q.range);
  }
}

TEST(HttpEngine, SingleStreamTakesA206OnlyWhenItIsTheWholeFile) {
  const std::string body = test::generated_body(5000);
  struct Case {
    const char* name;
    std::function<void(FaultRoute&)> fault;
    std::optional<std::string> error;  // none: the file must come out byte-exact
  };
  const std::string partial = "server sent only part of the file (206 Partial Content)";
  const std::vector<Case> cases = {
      {"the start of the file",
       [](FaultRoute& r) {
         r.unasked_range = {{0, 99}};
       },
       partial},
      {"the rest of the file",
       [](FaultRoute& r) {
         r.unasked_range = {{100, 4999}};
       },
       partial},
      {"the middle, close-delimited",
       [](FaultRoute& r) {
         r.unasked_range = {{100, 199}};
         r.send_length = false;
       },
       partial},
      {"the whole file",
       [](FaultRoute& r) {
         r.unasked_range = {{0, 4999}};
       },
       std::nullopt},
      {"the whole file, close-delimited",
       [](FaultRoute& r) {
         r.unasked_range = {{0, 4999}};
         r.send_length = false;
       },
       std::nullopt},
      {"the whole range with a shorter Content-Length",
       [](FaultRoute& r) {
         r.unasked_range = {{0, 4999}};
         r.length_shift = -1;
       },
       partial},
      {"the whole range, close-delimited and cut short",
       [](FaultRoute& r) {
         r.unasked_range = {{0, 4999}};
         r.send_length = false;
         r.cut_after = 1000;
       },
       "connection closed early (1000 of 5000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    FaultRoute route = test::body_route(body);
    c.fault(route);
    server.route("/s", route);
    test::TempDir dir;
    Outcome r = run(server, "/s", probe_for(server, "/s", 5000, false), dir.path(), opts(8));
    if (c.error) {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(chain_text(r.result.error()), *c.error);
      EXPECT_FALSE(fs::exists(dir.path() / "f.bin"));
      // A refused answer left no byte, and a plain stream never resumes the bytes of a failed run:
      // no data file stays.
      EXPECT_FALSE(fs::exists(dir.path() / "f.bin.kolvpart"));
    } else {
      ASSERT_TRUE(r.result) << chain_text(r.result.error());
      EXPECT_TRUE(slurp(*r.result) == body) << "content differs";
      EXPECT_EQ(r.last.stage, JobStage::Done);
    }
    for (const auto& q : server.requests()) EXPECT_FALSE(q.range);
  }
}

TEST(HttpEngine, FailureBeforeAnyByteKeepsAPartFileItDidNotMake) {
  // An earlier attempt's part file is there before the run: a run that fails before any byte
  // removes only what it made itself, never this file.
  constexpr std::uint64_t kSize = 5000;
  struct Case {
    const char* name;
    bool resumable;
    std::function<void(FaultRoute&)> fault;
    bool untouched;  // the answer was refused before the part file was taken
  };
  const std::vector<Case> cases = {
      {"plain request answered with a piece of the file", false,
       [](FaultRoute& r) { r.unasked_range = {{0, 99}}; }, true},
      {"plain request closed after the head", false, [](FaultRoute& r) { r.cut_after = 0; }, true},
      {"ranges refused", true, [](FaultRoute& r) { r.ranges = false; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    FaultRoute route = test::generated_route(kSize);
    c.fault(route);
    server.route("/f", route);
    test::TempDir dir;
    const fs::path part = dir.path() / "f.bin.kolvpart";
    ASSERT_TRUE(write_file_atomic(part, "an earlier attempt's bytes"));
    Outcome r = run(server, "/f", probe_for(server, "/f", kSize, c.resumable), dir.path(), opts(1, 1));
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(fs::exists(part));
    if (c.untouched) {
      EXPECT_EQ(slurp(part), "an earlier attempt's bytes");
    }
  }
}

TEST(HttpEngine, SingleStreamOutside2xxIsAnError) {
  for (int code : {404, 500, 204 + 100 /* 304 */}) {
    SCOPED_TRACE(code);
    FaultServer server;
    server.route("/e", test::status_route(code));
    test::TempDir dir;
    Outcome r = run(server, "/e", probe_for(server, "/e", 0, false), dir.path(), opts(1));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(chain_text(r.result.error()),
              fmt::format("HTTP status {} for url ({})", status_text(code), server.url("/e")));
    EXPECT_FALSE(fs::exists(dir.path() / "f.bin"));
    EXPECT_TRUE(fs::is_empty(dir.path())) << "no part file is left for an answer that was never taken";
  }
}

TEST(HttpEngine, RefusedConnectionsWhileAnotherWorksEndQuietly) {
  constexpr std::uint64_t kSize = 2 * 1024 * 1024;
  FaultServer server;
  // Paced so the one connected worker is still busy while the others run out of attempts.
  FaultRoute paced = test::generated_route(kSize);
  paced.pace = 8 * 1024 * 1024;
  server.route("/f", paced);
  server.refuse_after(1);
  test::TempDir dir;
  Outcome r = run(server, "/f", probe_for(server, "/f", kSize, true), dir.path(), opts(4, 3));
  ASSERT_TRUE(r.result) << chain_text(r.result.error());
  EXPECT_TRUE(slurp(*r.result) == test::generated_body(kSize));
  for (const auto& q : server.requests()) EXPECT_EQ(q.connection, 0u);
}

TEST(HttpEngine, PauseKeepsStateAndTheNextRunResumesFromIt) {
  constexpr std::uint64_t kSize = 4 * 1024 * 1024;
  FaultServer server;
  FaultRoute slow = test::generated_route(kSize);
  slow.pace = 1024 * 1024;
  slow.etag = "\"v1\"";
  server.route("/f", slow);
  test::TempDir dir;
  ProbeInfo probe = probe_for(server, "/f", kSize, true);
  probe.etag = "\"v1\"";
  EngineOptions o = opts(4, 10, 1024 * 1024);
  auto clients = build_http_clients(o);
  ASSERT_TRUE(clients);
  CancellationToken cancel;
  auto [tx, rx] = make_job_status_channel();
  std::thread stopper([&, rx = std::move(rx)]() mutable {
    while (auto s = rx.changed()) {
      if (s->downloaded > 1024 * 1024) {
        cancel.cancel();
        return;
      }
    }
  });
  auto first = http_download(std::nullopt, server.url("/f"), probe, dir.path(), o, *clients, cancel, &tx,
                             fast_timing());
  tx.close();
  stopper.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(is_cancelled_error(first.error()));
  ASSERT_TRUE(saved_text(o));
  EXPECT_FALSE(any_state_file(dir.path()));
  auto saved = saved_state_from_json(*saved_text(o));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->url, server.url("/f"));
  EXPECT_EQ(saved->etag, "\"v1\"");
  std::uint64_t saved_done = 0;
  for (const auto& g : saved->segments) saved_done += g.written - g.start;
  EXPECT_GT(saved_done, 0u);

  FaultRoute fast = test::generated_route(kSize);
  fast.etag = "\"v1\"";
  server.route("/f", fast);
  std::size_t before = server.requests().size();
  Outcome second = run(server, "/f", probe, dir.path(), o);
  ASSERT_TRUE(second.result) << chain_text(second.result.error());
  EXPECT_TRUE(slurp(*second.result) == test::generated_body(kSize));
  EXPECT_FALSE(fs::exists(dir.path() / "f.bin.kolvpart"));
  // Each unfinished saved segment is asked for from its saved offset, and nothing before it.
  auto log = server.requests();
  std::vector<std::string> ranges;
  for (std::size_t i = before; i < log.size(); ++i) ranges.push_back(log[i].range.value_or(""));
  for (const auto& g : saved->segments) {
    if (g.written >= g.end) continue;
    std::string prefix = fmt::format("bytes={}-", g.written);
    EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [&](const std::string& r) {
      return r.rfind(prefix, 0) == 0;
    })) << prefix;
  }
  for (const auto& r : ranges) {
    std::uint64_t from = std::stoull(r.substr(6));
    for (const auto& g : saved->segments)
      EXPECT_FALSE(from >= g.start && from < g.written) << r << " refetches saved bytes";
  }
}

TEST(HttpEngine, ChangedServerFileStartsAfresh) {
  constexpr std::uint64_t kSize = 1024 * 1024;
  FaultServer server;
  FaultRoute route = test::generated_route(kSize);
  route.etag = "\"new\"";
  server.route("/f", route);
  test::TempDir dir;
  // The state of another version of the file claims everything is written.
  EngineOptions o = opts(2);
  made_part(o, dir.path(), std::string(kSize, '\0'),
            SavedState{server.url("/f"), kSize, "\"old\"", std::nullopt, {{0, kSize, kSize}}});
  ProbeInfo probe = probe_for(server, "/f", kSize, true);
  probe.etag = "\"new\"";
  Outcome r = run(server, "/f", probe, dir.path(), o);
  ASSERT_TRUE(r.result) << chain_text(r.result.error());
  EXPECT_TRUE(slurp(*r.result) == test::generated_body(kSize));
}

TEST(HttpEngine, StateThatWasNotTakenNeverOutlivesTheEmptiedPartFile) {
  // A paused download whose data file was lost: its state still claims half the file. The next
  // run starts afresh over an emptied data file; a kill before its first save must not leave that
  // old claim beside it, or the run after that resumes the zeros and ends Completed with them.
  constexpr std::uint64_t kSize = 1024 * 1024;
  for (bool resumable : {true, false}) {
    SCOPED_TRACE(resumable ? "segmented" : "single stream");
    FaultServer server;
    FaultRoute stalled = test::generated_route(kSize);
    stalled.stall_after_headers = true;
    server.route("/f", stalled);
    test::TempDir dir;
    EngineOptions o = opts(1);
    fs::path part = made_part(o, dir.path(), "",
                              SavedState{server.url("/f"), kSize, std::nullopt, std::nullopt, {{0, kSize, kSize / 2}}});
    ProbeInfo probe = probe_for(server, "/f", kSize, resumable);
    auto clients = build_http_clients(o);
    ASSERT_TRUE(clients);
    HttpTiming slow = fast_timing();
    slow.chunk_timeout = 60s;
    slow.progress_interval = 1h;  // no periodic save comes while the files are looked at
    CancellationToken cancel;
    auto [tx, rx] = make_job_status_channel();
    Result<fs::path> result = fail("not run");
    std::thread job([&, tx = std::move(tx)]() mutable {
      result = http_download(std::nullopt, server.url("/f"), probe, dir.path(), o, *clients, cancel, &tx, slow);
    });
    // Both paths report one connection once the data file is emptied and the request is out.
    bool started = test::eventually([&] { return rx.borrow().connections == 1; });
    // What a restart at this moment would resume from, once the data file is whole again.
    auto left = saved_text(o);
    bool state_left = left.has_value();
    fs::resize_file(part, kSize);
    auto resumed = load_resume_state(left, kSize, probe, server.url("/f"));
    std::uint64_t claimed = 0;
    if (resumed) {
      for (const auto& g : *resumed) claimed += g.written - g.start;
    }
    cancel.cancel();
    job.join();
    ASSERT_TRUE(started);
    EXPECT_FALSE(state_left);
    EXPECT_EQ(claimed, 0u) << "the old state claims bytes of the emptied data file";
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_cancelled_error(result.error()));
  }
}

TEST(HttpEngine, FileReplacedMidDownloadEndsTheJobInsteadOfMixing) {
  constexpr std::uint64_t kSize = 3 * 1024 * 1024;
  struct Case {
    const char* name;
    bool etag;  // false: the server names its versions by Last-Modified only
    bool honours_if_range;
  };
  const Case cases[] = {
      {"ETag, server honours If-Range", true, true},
      {"ETag, server ignores If-Range", true, false},
      {"Last-Modified, server honours If-Range", false, true},
      {"Last-Modified, server ignores If-Range", false, false},
  };
  const std::string v1_date = "Mon, 07 Dec 2026 10:00:00 GMT";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    FaultRoute route = test::generated_route(kSize);
    ProbeInfo probe = probe_for(server, "/f", kSize, true);
    if (c.etag) {
      route.etag = probe.etag = "\"v1\"";
      route.replaced_etag = "\"v2\"";
    } else {
      route.last_modified = probe.last_modified = v1_date;
      route.replaced_last_modified = "Tue, 08 Dec 2026 10:00:00 GMT";
    }
    route.replaced_after = 1;  // the first range still comes from the old file
    route.honour_if_range = c.honours_if_range;
    server.route("/f", route);
    test::TempDir dir;
    Outcome r = run(server, "/f", probe, dir.path(), opts(2, 2));
    ASSERT_FALSE(r.result) << "completed with bytes of two versions";
    EXPECT_EQ(chain_text(r.result.error()), "the file changed on the server while it was downloaded");
    EXPECT_FALSE(fs::exists(dir.path() / "f.bin"));
    for (auto& q : server.requests()) EXPECT_EQ(q.headers["if-range"], c.etag ? "\"v1\"" : v1_date);
  }
}

// A server that names every answer anew (an ETag per request) never serves the version the probe
// saw: no retry helps, and the download ends at once saying why.
TEST(HttpEngine, AnETagThatChangesOnEveryRequestEndsTheDownloadAtOnce) {
  constexpr std::uint64_t kSize = 2 * 1024 * 1024;
  for (bool honours_if_range : {true, false}) {
    SCOPED_TRACE(honours_if_range ? "server honours If-Range" : "server ignores If-Range");
    FaultServer server;
    FaultRoute route = test::generated_route(kSize);
    route.etag_for = [](std::size_t request) { return fmt::format("\"v{}\"", request); };
    route.honour_if_range = honours_if_range;
    server.route("/f", route);
    test::TempDir dir;
    EngineOptions o = opts(4);  // ten retries per segment
    auto clients = build_http_clients(o);
    ASSERT_TRUE(clients);
    auto probe = probe_url(server.url("/f"), clients->front(), CancellationToken(), fast_timing());
    ASSERT_TRUE(probe) << chain_text(probe.error());
    ASSERT_TRUE(probe->resumable);
    ASSERT_EQ(probe->etag, "\"v0\"");
    auto [tx, rx] = make_job_status_channel();
    auto r = http_download(std::nullopt, server.url("/f"), *probe, dir.path(), o, *clients,
                           CancellationToken(), &tx, fast_timing());
    ASSERT_FALSE(r);
    EXPECT_EQ(chain_text(r.error()), "the file changed on the server while it was downloaded");
    // The probe, then one request per connection at most: nothing is retried.
    EXPECT_LE(server.requests_for("/f").size(), 1u + 4u);
    EXPECT_FALSE(fs::exists(dir.path() / "f.bin"));
  }
}

// Limits the size of every file this process writes (writes past it fail with EFBIG, as on a full
// disk) until dropped.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    rlimit l = old_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// A failed run keeps its bytes only where a later run can take them up: a plain stream always
// starts from the first byte, and bytes under a weak ETag alone are never joined with others.
TEST(HttpEngine, AFailedRunKeepsOnlyWhatCanBeResumed) {
  constexpr std::uint64_t kSize = 1024 * 1024;
  const std::string date = "Mon, 07 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    bool resumable;
    std::optional<std::string> etag, last_modified;
    std::optional<rlim_t> file_limit;  // the disk fills up at this size
    bool kept;
  };
  const std::vector<Case> cases = {
      {"plain stream on a full disk", false, std::nullopt, std::nullopt, 256 * 1024, false},
      {"plain stream with a strong ETag on a full disk", false, "\"a\"", std::nullopt, 256 * 1024, false},
      {"ranges under a weak ETag alone, cut off", true, "W/\"a\"", std::nullopt, std::nullopt, false},
      {"ranges under a strong ETag, cut off", true, "\"a\"", std::nullopt, std::nullopt, true},
      {"ranges under a weak ETag and a date, cut off", true, "W/\"a\"", date, std::nullopt, true},
      {"ranges without validators, cut off", true, std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    FaultRoute route = test::generated_route(kSize);
    route.ranges = c.resumable;
    route.etag = c.etag;
    route.last_modified = c.last_modified;
    if (!c.file_limit) route.cut_after = 100'000;
    server.route("/f", route);
    test::TempDir dir;
    ProbeInfo probe = probe_for(server, "/f", kSize, c.resumable);
    probe.etag = c.etag;
    probe.last_modified = c.last_modified;
    EngineOptions o = opts(2, 0);
    Outcome r = [&] {
      std::optional<FileSizeLimit> full;
      if (c.file_limit) full.emplace(*c.file_limit);
      return run(server, "/f", probe, dir.path(), o);
    }();
    ASSERT_FALSE(r.result);
    if (c.file_limit) {
      EXPECT_NE(chain_text(r.result.error()).find("File too large"), std::string::npos)
          << chain_text(r.result.error());
    }
    if (!c.resumable) {
      EXPECT_GT(r.last.downloaded, 0u);
    }
    EXPECT_EQ(fs::exists(dir.path() / "f.bin.kolvpart"), c.kept);
    EXPECT_EQ(saved_text(o).has_value(), c.kept && c.resumable);
  }
}

// Past a file-size limit the write fails (the signal ignored): the one download fails at once with
// a message that names its file, without going through its retries.
TEST(HttpEngine, AFileSizeLimitFailsTheDownloadNamingItsFile) {
  constexpr std::uint64_t kSize = 1024 * 1024;
  for (bool resumable : {true, false}) {
    SCOPED_TRACE(resumable ? "segmented" : "single stream");
    FaultServer server;
    FaultRoute route = test::generated_route(kSize);
    route.ranges = resumable;
    server.route("/f", route);
    test::TempDir dir;
    const fs::path part = dir.path() / "f.bin.kolvpart";
    Outcome r = [&] {
      FileSizeLimit full(256 * 1024);
      return run(server, "/f", probe_for(server, "/f", kSize, resumable), dir.path(), opts(2, 10));
    }();
    ASSERT_FALSE(r.result);
    const std::string text = chain_text(r.result.error());
    const std::string want =
        resumable ? fmt::format("could not reserve {} bytes for {}: File too large (os error 27)", kSize, part.string())
                  : fmt::format("could not write {}: File too large (os error 27)", part.string());
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_LE(server.requests_for("/f").size(), 2u) << "retried a write that cannot succeed";
  }
}

// The user's file stands at the asked name: the download shows, from the moment it has its part
// file, the name its file will have, not the one it cannot take.
TEST(HttpEngine, ShowsTheNameItWritesUnderFromTheStart) {
  constexpr std::uint64_t kSize = 64 * 1024;
  for (bool resumable : {true, false}) {
    SCOPED_TRACE(resumable ? "segmented" : "single stream");
    FaultServer server;
    FaultRoute route = test::generated_route(kSize);
    route.ranges = resumable;
    server.route("/f", route);
    test::TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.path() / "f.bin", "the user's own"));
    EngineOptions o = opts(2);
    auto clients = build_http_clients(o);
    ASSERT_TRUE(clients);
    auto [tx, rx] = make_job_status_channel();
    std::optional<std::string> first_claimed;
    std::thread watcher([&, rx = std::move(rx)]() mutable {
      while (auto s = rx.changed()) {
        if (s->claimed_name && !first_claimed) first_claimed = s->claimed_name;
      }
    });
    auto r = http_download(std::nullopt, server.url("/f"), probe_for(server, "/f", kSize, resumable), dir.path(), o,
                           *clients, CancellationToken(), &tx, fast_timing());
    tx.close();
    watcher.join();
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(*r, dir.path() / "f (1).bin");
    EXPECT_EQ(first_claimed, "f (1).bin");
    EXPECT_EQ(slurp(dir.path() / "f.bin"), "the user's own");
  }
}

TEST(HttpEngine, PartFileOfAnotherLinkWithTheSameNameIsLeftToIt) {
  constexpr std::uint64_t kSize = 1024 * 1024;
  for (bool resumable : {true, false}) {
    SCOPED_TRACE(resumable ? "segmented" : "single stream");
    FaultServer server;
    FaultRoute b = test::body_route(test::replaced_body(kSize));
    b.ranges = resumable;
    server.route("/b", b);
    test::TempDir dir;
    // Link /a was paused half way under the same name, size and (no) validators.
    const std::string a_bytes = test::generated_body(kSize / 2) + std::string(kSize / 2, '\0');
    const std::string a_state =
        saved_state_to_json({server.url("/a"), kSize, std::nullopt, std::nullopt, {{0, kSize, kSize / 2}}});
    ASSERT_TRUE(write_file_atomic(dir.path() / "f.bin.kolvpart", a_bytes));
    ASSERT_TRUE(write_file_atomic(dir.path() / "f.bin.kolvpart.json", a_state));
    Outcome r = run(server, "/b", probe_for(server, "/b", kSize, resumable), dir.path(), opts(2));
    ASSERT_TRUE(r.result) << chain_text(r.result.error());
    EXPECT_EQ(*r.result, dir.path() / "f (1).bin");
    EXPECT_EQ(r.last.file_name, "f (1).bin");
    EXPECT_TRUE(slurp(*r.result) == test::replaced_body(kSize)) << "bytes of /a in the file of /b";
    EXPECT_TRUE(slurp(dir.path() / "f.bin.kolvpart") == a_bytes) << "the progress of /a was lost";
    EXPECT_EQ(slurp(dir.path() / "f.bin.kolvpart.json"), a_state);
  }
}

TEST(HttpEngine, PartFileLockedByAnotherProcessIsLeftAlone) {
  constexpr std::uint64_t kSize = 1024 * 1024;
  FaultServer server;
  server.route("/f", test::generated_route(kSize));
  test::TempDir dir;
  fs::path held = dir.path() / "f.bin.kolvpart";
  ASSERT_TRUE(write_file_atomic(held, "another download's bytes"));
  // A lock on its own open file: to the engine it is as foreign as another process's.
  int fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  for (bool resumable : {true, false}) {
    SCOPED_TRACE(resumable ? "segmented" : "single stream");
    Outcome r = run(server, "/f", probe_for(server, "/f", kSize, resumable), dir.path(), opts(2));
    ASSERT_TRUE(r.result) << chain_text(r.result.error());
    EXPECT_NE(r.result->filename(), "f.bin");
    EXPECT_NE(r.last.file_name, "f.bin") << "it writes under the next free name";
    EXPECT_TRUE(slurp(*r.result) == test::generated_body(kSize));
    EXPECT_EQ(slurp(held), "another download's bytes");
  }
  ::close(fd);
}

TEST(HttpEngine, CompleteStateFinishesWithoutRequests) {
  constexpr std::uint64_t kSize = 1000;
  FaultServer server;
  server.route("/f", test::generated_route(kSize));
  test::TempDir dir;
  EngineOptions o = opts(4);
  made_part(o, dir.path(), test::generated_body(kSize),
            SavedState{server.url("/f"), kSize, std::nullopt, std::nullopt, {{0, kSize, kSize}}});
  // The target name is taken meanwhile: the file goes to the next free name, the other stays.
  ASSERT_TRUE(write_file_atomic(dir.path() / "f.bin", "mine"));
  Outcome r = run(server, "/f", probe_for(server, "/f", kSize, true), dir.path(), o);
  ASSERT_TRUE(r.result) << chain_text(r.result.error());
  EXPECT_EQ(*r.result, dir.path() / "f (1).bin");
  EXPECT_EQ(slurp(dir.path() / "f.bin"), "mine");
  EXPECT_TRUE(slurp(*r.result) == test::generated_body(kSize));
  EXPECT_TRUE(server.requests().empty());
}

// Each network's usage is the bytes its requests brought, those of a request cut short and taken
// up again included. The engine waits here as long as the server needs: a request it gives up on
// before the first byte (a loaded machine can keep a server thread away that long) stays in the
// server's log, though its bytes never came.
TEST(HttpEngine, TwoNetworksCarryTheBytesTheServerSaw) {
  constexpr std::uint64_t kSize = 4 * 1024 * 1024;
  HttpTiming patient = fast_timing();
  patient.chunk_timeout = 60s;
  for (std::optional<std::uint64_t> cut : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(300 * 1024)}) {
    SCOPED_TRACE(cut ? "every answer cut short" : "whole answers");
    FaultServer server;
    FaultRoute route = test::generated_route(kSize);
    route.cut_after = cut;
    server.route("/f", route);
    test::TempDir dir;
    // Segments of 1 MiB never split (the split needs 2 MiB left), so each request asks for the rest
    // of its segment.
    EngineOptions o = opts(4, 10, 1024 * 1024);
    o.local_addresses = {"127.0.0.2", "127.0.0.3"};
    Outcome r = run(server, "/f", probe_for(server, "/f", kSize, true), dir.path(), o, CancellationToken(),
                    std::nullopt, patient);
    ASSERT_TRUE(r.result) << chain_text(r.result.error());
    EXPECT_TRUE(slurp(*r.result) == test::generated_body(kSize));
    std::map<std::string, std::uint64_t> served;
    for (const auto& q : server.requests()) {
      std::uint64_t a = 0, b = 0;
      ASSERT_EQ(std::sscanf(q.range->c_str(), "bytes=%lu-%lu", &a, &b), 2);
      served[q.peer] += std::min(b - a + 1, cut.value_or(kSize));
    }
    std::map<std::string, std::uint64_t> labelled(r.last.networks.begin(), r.last.networks.end());
    EXPECT_EQ(labelled,
              (std::map<std::string, std::uint64_t>{{"127.0.0.2", kSize / 2}, {"127.0.0.3", kSize / 2}}));
    EXPECT_EQ(served, labelled);
  }
}

TEST(HttpEngine, TwoJobsNeverShareAPartFile) {
  constexpr std::uint64_t kSize = 1024 * 1024;
  FaultServer server;
  FaultRoute slow = test::generated_route(kSize);
  slow.pace = 4 * 1024 * 1024;
  server.route("/f", slow);
  test::TempDir dir;
  Result<fs::path> a = fail("not run"), b = fail("not run");
  std::thread ta(
      [&] { a = run(server, "/f", probe_for(server, "/f", kSize, true), dir.path(), opts(2)).result; });
  std::thread tb(
      [&] { b = run(server, "/f", probe_for(server, "/f", kSize, true), dir.path(), opts(2)).result; });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << chain_text(a.error());
  ASSERT_TRUE(b) << chain_text(b.error());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(slurp(*a) == test::generated_body(kSize));
  EXPECT_TRUE(slurp(*b) == test::generated_body(kSize));
}

TEST(HttpEngine, PreallocationFailureNamesTheDisk) {
  FaultServer server;
  server.route("/f", test::generated_route(1000));
  test::TempDir dir;
  // Far beyond any disk: the reservation fails and the part file is given back.
  constexpr std::uint64_t kHuge = 1ull << 60;
  Outcome r = run(server, "/f", probe_for(server, "/f", kHuge, true), dir.path(), opts(2));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(outer_text(r.result.error()), "not enough disk space?");
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the part file of a run that got no byte is left behind";
  // A total past what a file offset can hold is the server's error, not the disk's.
  Outcome impossible = run(server, "/f", probe_for(server, "/f", 1ull << 63, true), dir.path(), opts(2));
  ASSERT_FALSE(impossible.result);
  EXPECT_EQ(chain_text(impossible.result.error()),
            "server reported a size no file can have (9223372036854775808 bytes)");
}

}  // namespace
}  // namespace kolv::core
