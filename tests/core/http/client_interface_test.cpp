// A client tied to an adapter besides its address.
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/http/client.hpp"
#include "tests/support/fault_server.hpp"

namespace kolv::core {
namespace {

std::size_t drop(char*, std::size_t s, std::size_t n, void*) {
  return s * n;
}

CURLcode fetch_with(const std::string& interface, const std::string& url) {
  EngineOptions o = default_engine_options();
  o.local_addresses = {"127.0.0.2"};
  o.local_interfaces = {interface};
  auto clients = build_http_clients(o);
  EXPECT_TRUE(clients);
  char err[CURL_ERROR_SIZE];
  auto h = clients->front().make_handle(url, err);
  EXPECT_TRUE(h);
  curl_easy_setopt(h->get(), CURLOPT_WRITEFUNCTION, &drop);
  curl_easy_setopt(h->get(), CURLOPT_CONNECTTIMEOUT_MS, 3000L);
  return curl_easy_perform(h->get());
}

// The loopback device carries the loopback address; an unknown device leaves the address alone to
// bind; a real other device (when the machine has one and we may bind to devices) cannot reach
// loopback, which shows the socket really is tied to it.
TEST(HttpClientInterface, SocketsAreTiedToTheAdapter) {
  test::FaultServer server;
  server.route("/a", test::body_route("hello"));
  EXPECT_EQ(fetch_with("lo", server.url("/a")), CURLE_OK);
  EXPECT_EQ(fetch_with("kolv-no-such-adapter", server.url("/a")), CURLE_OK);
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].peer, "127.0.0.2");
  EXPECT_EQ(log[1].peer, "127.0.0.2");

  std::string other;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (struct if_nameindex* p = names; p->if_index != 0; ++p)
      if (std::string(p->if_name) != "lo" && other.empty()) other = p->if_name;
    if_freenameindex(names);
  }
  if (other.empty() || geteuid() != 0) GTEST_SKIP() << "no second adapter, or no privilege to bind to one";
  EXPECT_NE(fetch_with(other, server.url("/a")), CURLE_OK) << other;
}

}  // namespace
}  // namespace kolv::core
