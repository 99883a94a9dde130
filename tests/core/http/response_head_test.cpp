/*
 * Drives the HTTP response parser line by line and checks what it keeps. Each head case pushes its
 * lines through a fresh ResponseHead, counts how often feed() reports the end, and only then reads
 * status() and header(). The range cases compare parse_content_range() with an optional, so a
 * refusal and the parsed numbers are both checked.
 */
#include "core/http/response_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolv::core {
namespace {

// Which line completes the head, as libcurl hands the lines over one by one.
TEST(ResponseHead, CompleteOnlyAtTheFinalAnswersEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    long status;  // at the end; 0 when the head never completes
    // Null means the finished head must hold no ETag, so the one sent with the 103 has to be gone
    // once the 200 is complete.
    const char* etag;
  };
  const std::vector<Case> cases = {
      {"plain answer", {"HTTP/1.1 206 Partial Content\r\n", "ETag: \"a\"\r\n", "\r\n"}, 206, "\"a\""},
      {"interim 103 first",
       {"HTTP/1.1 103 Early Hints\r\n", "ETag: \"x\"\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       200,
       nullptr},
      {"followed redirect",
       {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "\r\n", "HTTP/2 200 \r\n", "etag:  \"b\" \r\n", "\r\n"},
       200,
       "\"b\""},
      {"redirect without Location is the answer", {"HTTP/1.1 304 Not Modified\r\n", "\r\n"}, 304, nullptr},
      {"head not finished", {"HTTP/1.1 200 OK\r\n", "ETag: \"a\"\r\n"}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHead head;
    int completions = 0;
    // In the redirect case the first blank line must add 0 and the last one 1, because a 302 with
    // a Location is followed by another head.
    for (const auto& l : c.lines) completions += head.feed(l) ? 1 : 0;
    // Trailers after the head change nothing.
    EXPECT_FALSE(head.feed("ETag: \"late\"\r\n"));
    EXPECT_EQ(completions, c.status ? 1 : 0);
    EXPECT_EQ(head.complete(), c.status != 0);
    if (!c.status) continue;
    EXPECT_EQ(head.status(), c.status);
    const std::string* etag = head.header("etag");
    if (c.etag) {
      ASSERT_TRUE(etag);
      EXPECT_EQ(*etag, c.etag);
    } else {
      EXPECT_FALSE(etag);
    }
  }
}

TEST(ResponseHead, VisibleValuesOnly) {
  ResponseHead head;
  head.feed("HTTP/1.1 200 OK\r\n");
  head.feed("Content-Disposition: attachment; filename=\"r\xc3\xa9.pdf\"\r\n");
  head.feed("Content-Type: text/plain\r\n");
  head.feed("\r\n");
  // The file name holds the bytes c3 a9, which are not visible ASCII, so the whole value is
  // withheld rather than cut.
  EXPECT_EQ(head.visible_header("content-disposition"), std::nullopt);
  EXPECT_EQ(head.visible_header("content-type"), "text/plain");
}

TEST(ContentRange, Parse) {
  struct Case {
    const char* value;
    std::optional<ContentRange> want;
  };
  // A total of "*" or no total leaves only that field empty, while a total too large for 64 bits
  // refuses the whole value.
  const std::vector<Case> cases = {
      {"bytes 0-0/1048576", ContentRange{0, 0, 1048576}},
      {"Bytes=7-9/*", ContentRange{7, 9, std::nullopt}},
      {" bytes 100-199/1000 ", ContentRange{100, 199, 1000}},
      {"bytes 5-9", ContentRange{5, 9, std::nullopt}},
      {"bytes 9-5/10", std::nullopt},
      {"bytes */1000", std::nullopt},
      {"bytes 1-2/3x", std::nullopt},
      {"items 1-2/3", std::nullopt},
      {"bytes 0-1/99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parse_content_range(c.value);
    // This must stop the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.want->first);
    EXPECT_EQ(got->last, c.want->last);
    EXPECT_EQ(got->total, c.want->total);
  }
}

}  // namespace
}  // namespace kolv::core
