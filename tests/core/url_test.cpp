#include "core/url.hpp"

#include <fstream>
#include <memory>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kolv::core {
namespace {

struct ParseCase {
  const char* text;
  const char* normal;  // nullptr: must not parse
  const char* host;
  std::optional<std::uint16_t> port;
  const char* path;
  std::optional<std::string> query;
};

TEST(Url, ParsesAbsoluteAddressesOnly) {
  const ParseCase cases[] = {
      {"http://Example.COM:8080/a/b?q=1#f", "http://example.com:8080/a/b?q=1#f", "example.com", 8080, "/a/b", "q=1"},
      {"HTTPS://x", "https://x/", "x", std::nullopt, "/", std::nullopt},
      {"https://x:443/a", "https://x/a", "x", std::nullopt, "/a", std::nullopt},
      {"http://x:80/?", "http://x/", "x", std::nullopt, "/", ""},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", "[::1]", 8080, "/x", std::nullopt},
      {"http://U:P@[::FFFF:7F00:1]:81/", "http://U:P@[::ffff:7f00:1]:81/", "[::ffff:7f00:1]", 81, "/", std::nullopt},
      {"http://x/a/../b/./c", "http://x/b/c", "x", std::nullopt, "/b/c", std::nullopt},
      {"http://x/%E2%82%AC.pdf", "http://x/%E2%82%AC.pdf", "x", std::nullopt, "/%E2%82%AC.pdf", std::nullopt},
      {"http://x/\xE2\x82\xAC.pdf", "http://x/%e2%82%ac.pdf", "x", std::nullopt, "/%e2%82%ac.pdf", std::nullopt},
      // An international host name in its ASCII form, as it is looked up.
      {"http://B\xC3\xBC" "cher.localhost/x", "http://xn--bcher-kva.localhost/x", "xn--bcher-kva.localhost", std::nullopt,
       "/x", std::nullopt},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "", std::nullopt, "Someone@Example.com",
       std::nullopt},
      {"magnet:?xt=urn:btih:abc&dn=x", "magnet:?xt=urn:btih:abc&dn=x", "", std::nullopt, "", "xt=urn:btih:abc&dn=x"},
      {"example.com/x", nullptr, "", std::nullopt, "", std::nullopt},
      {"/x", nullptr, "", std::nullopt, "", std::nullopt},
      {"", nullptr, "", std::nullopt, "", std::nullopt},
      {"http://", nullptr, "", std::nullopt, "", std::nullopt},
      {"http://x:99999/", nullptr, "", std::nullopt, "", std::nullopt},
      {"http://x/a b?c d#e f", "http://x/a%20b?c%20d#e%20f", "x", std::nullopt, "/a%20b", "c%20d"},
      {"http://x/a\tb", nullptr, "", std::nullopt, "", std::nullopt},
      {" http://x/ \t", "http://x/", "x", std::nullopt, "/", std::nullopt},
      {"magnet:?dn=a b", "magnet:?dn=a%20b", "", std::nullopt, "", "dn=a%20b"},
      {"magnet:?dn=a\nb", nullptr, "", std::nullopt, "", std::nullopt},
      // A host that decodes to a control byte could never be printed back or looked up.
      {"http://%7fhh/x", nullptr, "", std::nullopt, "", std::nullopt},
      {"http://h%01h/x", nullptr, "", std::nullopt, "", std::nullopt},
      {"http://h%20h/x", nullptr, "", std::nullopt, "", std::nullopt},
      // Nor could one that decodes to bytes that are not UTF-8 text; a real name in UTF-8 becomes its
      // ASCII form.
      {"http://%ff/x", nullptr, "", std::nullopt, "", std::nullopt},
      {"http://h%C3/x", nullptr, "", std::nullopt, "", std::nullopt},
      {"http://h%C3%A9/x", "http://xn--h-bga/x", "xn--h-bga", std::nullopt, "/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    if (c.normal == nullptr) {
      ASSERT_FALSE(url);
      EXPECT_FALSE(url.error().chain().empty());
      continue;
    }
    ASSERT_TRUE(url) << chain_text(url.error());
    EXPECT_EQ(url->to_string(), c.normal);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    // The normal form reads back as the same address.
    auto again = Url::parse(url->to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *url);
  }
}

TEST(Url, ErrorsAreLowerCaseParserTexts) {
  auto url = Url::parse("http://x:99999/");
  ASSERT_FALSE(url);
  EXPECT_EQ(chain_text(url.error()), "port number was not a decimal number between 0 and 65535");
}

TEST(Url, PathSegments) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> segments;
  } const cases[] = {
      {"http://x", std::vector<std::string>{""}},
      {"http://x/dir/file.zip?a/b#c/d", std::vector<std::string>{"dir", "file.zip"}},
      {"http://x/a//", std::vector<std::string>{"a", "", ""}},
      {"http://x/a%2Fb/", std::vector<std::string>{"a%2Fb", ""}},
      {"mailto:a@b.c", std::nullopt},
      {"magnet:?xt=urn:btih:abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path_segments(), c.segments);
  }
}

TEST(Url, ResolvesLikeABrowser) {
  const char* base = "http://h/d/p.m3u8?a=1#top";
  struct Case {
    const char* relative;
    const char* resolved;  // nullptr: must fail
  } const cases[] = {
      {"x.ts", "http://h/d/x.ts"},
      {"seg 1.ts?a b", "http://h/d/seg%201.ts?a%20b"},
      {"../x.ts", "http://h/x.ts"},
      {"../../../x.ts", "http://h/x.ts"},
      {"/root.ts", "http://h/root.ts"},
      {"//Other:8080/x", "http://other:8080/x"},
      {"?q=2", "http://h/d/p.m3u8?q=2"},
      {"#f", "http://h/d/p.m3u8?a=1#f"},
      {"", "http://h/d/p.m3u8?a=1"},
      {"a/./b/../c.ts?t=1#f", "http://h/d/a/c.ts?t=1#f"},
      {"HTTPS://Other:443/k.bin", "https://other/k.bin"},
      {"mailto:a@b", "mailto:a@b"},
      {"http://[::1", nullptr},
  };
  auto b = Url::parse(base);
  ASSERT_TRUE(b);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto url = b->resolve(c.relative);
    if (c.resolved == nullptr) {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url) << chain_text(url.error());
    EXPECT_EQ(url->to_string(), c.resolved);
  }
}

TEST(Url, OpaqueBaseResolvesOnlyAbsoluteLinksAndFragments) {
  auto base = Url::parse("mailto:a@b.c");
  ASSERT_TRUE(base);
  EXPECT_FALSE(base->resolve("x.ts"));
  auto absolute = base->resolve("http://h/x");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->to_string(), "http://h/x");
  auto fragment = base->resolve("#f");
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->to_string(), "mailto:a@b.c#f");
}

// What libcurl's URL parser reads as a link's user info: "user" or "user:password", or nothing.
std::optional<std::string> curl_user_info(const std::string& link) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (curl_url_set(h.get(), CURLUPART_URL, link.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(h.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::string value(raw);
    curl_free(raw);
    return value;
  };
  auto user = part(CURLUPART_USER);
  auto password = part(CURLUPART_PASSWORD);
  if (!user && !password) return std::nullopt;
  return user.value_or("") + (password ? ":" + *password : "");
}

// Every text that may show a link loses the link's user name and password, wherever libcurl would
// read them and wherever a "scheme:user:password@" stands; nothing else of the text changes. The
// page reads the same table for the links it shows.
TEST(Url, TextsLoseTheUserInfoOfEveryLink) {
  std::ifstream in(std::string(KOLV_FIXTURES) + "/user_info.json");
  ASSERT_TRUE(in) << "user_info.json not found";
  const auto table = nlohmann::json::parse(in);
  for (const auto& c : table.at("cases")) {
    const std::string text = c.at("text").get<std::string>();
    SCOPED_TRACE(text);
    EXPECT_EQ(text_without_user_info(text), c.at("shown").get<std::string>());
    // The table's links hold user info where libcurl really reads one.
    if (c.contains("curl")) EXPECT_EQ(curl_user_info(text), c.at("curl").get<std::string>());
  }
}

// The page encodes the blanks of a web link before it sends it; the program must take the text
// and the page's link alike, and as one address.
TEST(Url, WebLinksAsThePageSendsThem) {
  std::ifstream in(std::string(KOLV_FIXTURES) + "/web_links.json");
  ASSERT_TRUE(in) << "web_links.json not found";
  const auto table = nlohmann::json::parse(in);
  for (const auto& c : table.at("cases")) {
    const std::string text = c.at("text").get<std::string>();
    SCOPED_TRACE(text);
    EXPECT_EQ(is_web_link(text), !c.at("sent").is_null());
    if (c.at("sent").is_null()) continue;
    auto typed = Url::parse(text);
    auto sent = Url::parse(c.at("sent").get<std::string>());
    ASSERT_TRUE(typed && sent);
    EXPECT_EQ(typed->to_string(), sent->to_string());
  }
}

}  // namespace
}  // namespace kolv::core
