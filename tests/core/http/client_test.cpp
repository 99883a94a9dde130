/*
 * Checks how engine options become HTTP clients and what those clients really send, redirect to
 * and refuse. Some tests only build values and compare them; the others run real transfers against
 * a local fault server and then read its request log, so a claim about a header or an address
 * rests on what arrived. The usual path is options, then build_http_clients, then the get helper,
 * which makes a handle, performs it and returns result code, status and body together. One test
 * sets up its handles directly, because the program's own requests do not go through a client.
 * Routes have to be registered before the transfer that asks for them.
 */
#include "core/http/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/version.hpp"
#include "tests/support/fault_server.hpp"

namespace kolv::core {
namespace {

using test::FaultServer;

struct Answer {
  CURLcode rc = CURLE_OK;
  // Stays 0 when no HTTP response came at all, as for a URL whose scheme is refused.
  long code = 0;
  std::string body;
};

// Returning fewer bytes than were handed over would make libcurl abort the transfer with a write
// error, so the full count goes back.
std::size_t collect(char* d, std::size_t s, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(d, s * n);
  return s * n;
}

Answer get(const HttpClient& c, const std::string& url) {
  // Declared before the handle, so the buffer is still there when the handle is destroyed.
  char err[CURL_ERROR_SIZE];
  auto h = c.make_handle(url, err);
  EXPECT_TRUE(h) << (h ? "" : chain_text(h.error()));
  Answer a;
  curl_easy_setopt(h->get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h->get(), CURLOPT_WRITEDATA, &a.body);
  a.rc = curl_easy_perform(h->get());
  curl_easy_getinfo(h->get(), CURLINFO_RESPONSE_CODE, &a.code);
  return a;
}

EngineOptions with_headers(std::vector<std::pair<std::string, std::string>> h) {
  EngineOptions o = default_engine_options();
  o.headers = std::move(h);
  return o;
}

TEST(HeaderMap, Cases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the build must fail with exactly this text, and the expected map is not looked at.
    std::optional<std::string> error;
    HeaderMap expected;
  };
  // Blanks around a name or value are trimmed, but control characters are refused even at the end,
  // where trimming could have hidden them. The NUL row passes the length 3 because a string made
  // from the literal alone would end after the "a".
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt, {}},
      {"last of two wins, names without case", {{"X-A", "1"}, {"x-a", "2"}}, std::nullopt, {{"x-a", "2"}}},
      {"outer blanks trimmed", {{" X-B ", "  v  "}}, std::nullopt, {{"X-B", "v"}}},
      {"tab and high bytes pass", {{"X-C", "a\tb\xc3\xa9"}}, std::nullopt, {{"X-C", "a\tb\xc3\xa9"}}},
      {"blank inside a name", {{"X A", "1"}}, "invalid header name: X A", {}},
      {"empty name", {{"", "1"}}, "invalid header name: ", {}},
      {"line feed in a value", {{"X-D", "a\nb"}}, "invalid header value for X-D", {}},
      {"trailing CR LF is refused, not trimmed", {{"X-E", "a\r\n"}}, "invalid header value for X-E", {}},
      {"CR LF ending a name", {{"X-F\r\n", "a"}}, "invalid header name: X-F\r\n", {}},
      {"NUL in a value", {{"X-G", std::string("a\0b", 3)}}, "invalid header value for X-G", {}},
      {"DEL in a value", {{"X-H", "a\x7f"}}, "invalid header value for X-H", {}},
      {"a user Range never reaches the requests",
       {{"Range", "bytes=5-"}, {"X-I", "1"}},
       std::nullopt,
       {{"X-I", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = build_header_map(with_headers(c.headers));
    if (c.error) {
      // An ASSERT leaves the whole test, so the rows after a failing one do not run; going on
      // would read an error that is not there.
      ASSERT_FALSE(m);
      EXPECT_EQ(chain_text(m.error()), *c.error);
    } else {
      ASSERT_TRUE(m) << chain_text(m.error());
      EXPECT_EQ(*m, c.expected);
    }
  }
}

TEST(HttpClients, OnePerAddressAndLabels) {
  EngineOptions o = default_engine_options();
  auto one = build_http_clients(o);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_FALSE(one->front().local_address());
  EXPECT_EQ(network_usage_list(o, {5}), (std::vector<std::pair<std::string, std::uint64_t>>{{"default", 5}}));

  // The clients are only built here, never used for a transfer, so the machine does not need to
  // own these addresses.
  o.local_addresses = {"192.168.1.5", "10.0.0.7", "2001:db8:0:0:0:0:0:1"};
  auto three = build_http_clients(o);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  // Counts pair with addresses by position, and the one past the last address is labelled
  // "default": 4 here, just as 5 was with no address set. The IPv6 label is the shortened form,
  // not the text given in the options.
  EXPECT_EQ(network_usage_list(o, {1, 2, 3, 4}),
            (std::vector<std::pair<std::string, std::uint64_t>>{
                {"192.168.1.5", 1}, {"10.0.0.7", 2}, {"2001:db8::1", 3}, {"default", 4}}));
}

TEST(HttpClients, InvalidProxyAndHeaderStopTheBuild) {
  EngineOptions o = default_engine_options();
  o.proxy = "http://[::1";
  auto r = build_http_clients(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(outer_text(r.error()), "invalid proxy");
  // The outer text alone does not say what is wrong with the proxy, so the cause has to remain in
  // the chain beneath it.
  EXPECT_GE(r.error().chain().size(), 2u);

  // With the proxy cleared, the bad header is the only thing left that can stop the build.
  o.proxy.reset();
  o.headers = {{"Bad Name", "x"}};
  r = build_http_clients(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(chain_text(r.error()), "invalid header name: Bad Name");
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(203), "203 Non-Authoritative Information");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// Certificate and key failures count as connect failures because they end the TLS handshake,
// before any request is sent. A timeout does not: libcurl uses the same code for a slow connect
// and a stalled body, so the code alone cannot tell them apart.
TEST(ConnectFailure, OnlyFailuresBeforeTheConnectionStood) {
  struct Case {
    CURLcode code;
    bool connect_failure;
  };
  const std::vector<Case> cases = {
      {CURLE_COULDNT_RESOLVE_HOST, true},  {CURLE_COULDNT_CONNECT, true},  {CURLE_SSL_CONNECT_ERROR, true},
      {CURLE_PEER_FAILED_VERIFICATION, true}, {CURLE_SSL_CACERT_BADFILE, true},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, true}, {CURLE_RECV_ERROR, false},  {CURLE_PARTIAL_FILE, false},
      {CURLE_GOT_NOTHING, false},          {CURLE_OPERATION_TIMEDOUT, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_connect_failure_code(c.code), c.connect_failure) << c.code;
}

TEST(HttpClients, SendsAgentHeadersAndBindsTheAddress) {
  FaultServer server;
  server.route("/a", test::body_route("hello"));
  EngineOptions o = default_engine_options();
  // libcurl takes a custom header with nothing after the colon as an order to leave it out, so an
  // empty value needs its own treatment to be sent. The Range entry must be dropped.
  o.headers = {{"X-Token", "t1"}, {"Range", "bytes=2-"}, {"X-Empty", ""}};
  o.local_addresses = {"127.0.0.2"};
  auto clients = build_http_clients(o);
  ASSERT_TRUE(clients);
  Answer a = get(clients->front(), server.url("/a"));
  EXPECT_EQ(a.rc, CURLE_OK);
  EXPECT_EQ(a.body, "hello");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].peer, "127.0.0.2");
  EXPECT_EQ(log[0].headers["user-agent"], std::string(kDefaultUserAgent));
  EXPECT_EQ(log[0].headers["x-token"], "t1");
  // Counting tells a header that was sent empty from one that was not sent.
  EXPECT_EQ(log[0].headers.count("x-empty"), 1u);
  EXPECT_FALSE(log[0].range);
}

TEST(HttpClients, OnlyHttpAndHttpsAndAtMostFifteenRedirects) {
  FaultServer server;
  // Each route points to the next and /r16 holds the body, so starting at /rN takes 16 - N
  // redirects and one chain tests both sides of the limit.
  for (int i = 0; i < 16; ++i) {
    server.route("/r" + std::to_string(i), test::status_route(302, "/r" + std::to_string(i + 1)));
  }
  server.route("/r16", test::body_route("end"));
  // The scheme of a redirect target is checked separately from that of the first URL, and libcurl
  // by default would follow a redirect to FTP.
  server.route("/ftp", test::status_route(302, "ftp://127.0.0.1/x"));
  server.route("/file", test::status_route(302, "file:///etc/hostname"));
  auto clients = build_http_clients(default_engine_options());
  ASSERT_TRUE(clients);
  const HttpClient& c = clients->front();

  struct Case {
    std::string url;
    CURLcode rc;
  };
  const std::vector<Case> cases = {
      {server.url("/r1"), CURLE_OK},                  // 15 hops
      {server.url("/r0"), CURLE_TOO_MANY_REDIRECTS},  // 16 hops
      {"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
      {server.url("/ftp"), CURLE_UNSUPPORTED_PROTOCOL},
      {server.url("/file"), CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    Answer a = get(c, k.url);
    EXPECT_EQ(a.rc, k.rc);
    if (k.rc == CURLE_OK) {
      EXPECT_EQ(a.body, "end");
    }
  }
}

// The program's own requests share the handle set-up of the downloads with their own agent and
// redirect limit.
TEST(HttpClients, OwnRequestsFollowTenRedirectsOverHttpOnly) {
  FaultServer server;
  // Here /r11 holds the body, so /rN takes 11 - N redirects, one chain again covering both sides
  // of the limit.
  for (int i = 0; i < 11; ++i) {
    server.route("/r" + std::to_string(i), test::status_route(302, "/r" + std::to_string(i + 1)));
  }
  server.route("/r11", test::body_route("end"));
  server.route("/ftp", test::status_route(302, "ftp://127.0.0.1/x"));
  struct Case {
    std::string url;
    CURLcode rc;
  };
  const std::vector<Case> cases = {
      {server.url("/r1"), CURLE_OK},                  // 10 hops
      {server.url("/r0"), CURLE_TOO_MANY_REDIRECTS},  // 11 hops
      {"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
      {server.url("/ftp"), CURLE_UNSUPPORTED_PROTOCOL},
  };
  // No client is built in this test, so libcurl's global set-up has to be requested before the
  // first curl_easy_init.
  ensure_curl_global();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    CurlEasy h(curl_easy_init());
    ASSERT_TRUE(h);
    char errbuf[CURL_ERROR_SIZE] = {};
    // The agent string is a temporary that ends with this statement; that is enough because
    // libcurl copies string options.
    ASSERT_EQ(
        set_common_options(h.get(), k.url.c_str(), errbuf, own_user_agent("linux").c_str(), kOwnMaxRedirects),
        CURLE_OK);
    std::string body;
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. The ignored size argument is 1 by libcurl's contract, so n is the
    // byte count.
    curl_easy_setopt(
        h.get(), CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t, std::size_t n, void* out) {
          static_cast<std::string*>(out)->append(d, n);
          return n;
        });
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(h.get()), k.rc);
    if (k.rc == CURLE_OK) {
      EXPECT_EQ(body, "end");
    }
  }
  auto log = server.requests();
  // Calling front on an empty log would be undefined, so this check has to stop the test first.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().headers["user-agent"], fmt::format("KOLV/{} (linux)", kAppVersion));
}

}  // namespace
}  // namespace kolv::core

namespace kolv::core {
namespace {

// libcurl's own rule is kept on purpose: a job's Cookie header stays with the host it was given for.
TEST(HttpClients, CookieStaysWithItsHostAcrossRedirects) {
  // A second loopback address makes this a different host for libcurl, not just another port.
  test::FaultServer other("127.0.0.2");
  other.route("/b", test::body_route("b"));
  test::FaultServer first;
  first.route("/a", test::status_route(302, other.url("/b")));
  first.route("/same", test::status_route(302, "/c"));
  first.route("/c", test::body_route("c"));
  EngineOptions o = default_engine_options();
  o.headers = {{"Cookie", "sid=1"}};
  auto clients = build_http_clients(o);
  ASSERT_TRUE(clients);
  // Receiving "b" proves the redirect was followed, so the missing cookie checked below cannot be
  // due to a request that never came.
  EXPECT_EQ(get(clients->front(), first.url("/a")).body, "b");
  EXPECT_EQ(get(clients->front(), first.url("/same")).body, "c");
  EXPECT_EQ(first.requests_for("/a").at(0).headers["cookie"], "sid=1");
  EXPECT_EQ(first.requests_for("/c").at(0).headers["cookie"], "sid=1");
  EXPECT_EQ(other.requests_for("/b").at(0).headers.count("cookie"), 0u);
}

}  // namespace
}  // namespace kolv::core
