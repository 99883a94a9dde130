#pragma once
// A file served from loopback at 256 KiB/s, so that a download of it runs through a whole
// measurement.
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <httplib.h>

namespace kolv::bench {

// Serves `size` bytes at /slow.bin on 127.0.0.1 from a thread of its own; returns the port.
inline int serve_paced_file(httplib::Server& server, std::size_t size) {
  server.Get("/slow.bin", [size](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               static const std::string chunk(16 * 1024, 'k');
                               std::this_thread::sleep_for(std::chrono::milliseconds(62));
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  // One thread per download: the default pool (8 threads on this machine) left the ninth and later
  // connections waiting until their downloads gave up.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread([&server] { server.listen_after_bind(); }).detach();
  return port;
}

}  // namespace kolv::bench
