// The page ↔ program wire format: what the page may send, and that answers and events carry any
// text (quotes, line separators, closing script tags) as data.
#include "app/shell/bridge.hpp"

#include <gtest/gtest.h>

namespace kolv::test {
namespace {

// An accepted row is checked by which alternative of the variant it holds. A "cmd" row is
// recognised by elimination, as neither PickCall nor ClipboardCall.
TEST(BridgeTest, PageMessages) {
  struct Case {
    std::string text;
    std::string kind;  // "cmd", "pick", "clipboard" or "error"
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"list_downloads","args":{}})", "cmd"},
      {R"({"id":2,"cmd":"app_version"})", "cmd"},
      {R"({"id":3,"cmd":"pick","args":null})", "cmd"},  // a command named "pick" is still a command
      {R"({"id":4,"pick":{"kind":"file","title":"Torrent","start":null,"filters":[{"name":"Torrent","extensions":["torrent"]}]}})", "pick"},
      {R"({"id":5,"pick":{"kind":"folder","title":null,"start":"/tmp","filters":[]}})", "pick"},
      {R"({"id":6,"pick":{"kind":"socket"}})", "error"},
      {R"({"id":7,"pick":{"kind":"file","filters":[{"name":"x","extensions":[1]}]}})", "error"},
      {R"({"id":12,"clipboard":"text"})", "clipboard"},
      {R"({"id":13,"clipboard":"image"})", "error"},
      {R"({"id":14,"clipboard":null})", "error"},
      {R"({"id":"8","cmd":"app_version"})", "error"},
      {R"({"id":9.5,"cmd":"app_version"})", "error"},
      {R"({"cmd":"app_version"})", "error"},
      {R"({"id":10,"cmd":7})", "error"},
      {R"([10,"app_version"])", "error"},
      {R"({"id":11,"cmd":"app_version"} trailing)", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = app::parse_page_message(c.text);
    if (c.kind == "error") {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    // Fatal for the whole test, because the lines below dereference the parsed message.
    ASSERT_TRUE(m.has_value()) << outer_text(m.error());
    // The key decides the kind of message, not the value: the row with id 3 has the command name
    // "pick" and must still not become a PickCall.
    EXPECT_EQ(std::holds_alternative<app::PickCall>(*m), c.kind == "pick");
    EXPECT_EQ(std::holds_alternative<app::ClipboardCall>(*m), c.kind == "clipboard");
    if (c.kind == "clipboard") {
      // The fixed 12 works because one clipboard row in the table is accepted. Another accepted
      // one would need its id carried in Case.
      EXPECT_EQ(std::get<app::ClipboardCall>(*m).id, 12);
    }
  }
  auto m = app::parse_page_message(R"({"id":4,"pick":{"kind":"file","title":"T","start":null,"filters":[{"name":"Torrent","extensions":["torrent"]}]}})");
  const auto& pick = std::get<app::PickCall>(*m);
  EXPECT_EQ(pick.id, 4);
  EXPECT_FALSE(pick.pick.folder);
  EXPECT_EQ(pick.pick.title, "T");
  ASSERT_EQ(pick.pick.filters.size(), 1u);
  EXPECT_EQ(pick.pick.filters[0].extensions, std::vector<std::string>{"torrent"});
  // The same text is an error row in the table above, yet its id can still be read, so a refusal
  // can name the call it belongs to. An id of the wrong type gives nullopt instead.
  EXPECT_EQ(app::page_message_id(R"({"id":6,"pick":{"kind":"socket"}})"), 6);
  EXPECT_EQ(app::page_message_id(R"({"id":"6"})"), std::nullopt);
  auto cmd = app::parse_page_message(R"({"id":2,"cmd":"app_version"})");
  // The message has no "args" key at all; the parser supplies an object, so argument decoding
  // always starts from one here.
  EXPECT_EQ(std::get<app::CommandCall>(*cmd).args.kind, JsonValue::Kind::Object);
}

TEST(BridgeTest, HostileTextsTravelAsData) {
  // Each piece breaks a different context: the quote and backslash a JSON string, the closing tag
  // an inline script, U+2028 and U+2029 older JavaScript string literals, the backtick and ${ a
  // template literal. JSON also requires the newline and \x01 to be escaped.
  const std::string hostile = "a\"b\\c</script><script>alert(1)</script>\u2028\u2029'`${x}\n\x01";
  auto answer = json::parse(app::answer_message(7, std::unexpected(hostile)));
  EXPECT_EQ(answer, (json{{"type", "answer"}, {"id", 7}, {"ok", false}, {"error", hostile}}));
  // A successful Answer holds finished JSON text, so the string is dumped first and must come back
  // as a plain string, not as one wrapped in a second pair of quotes.
  auto ok = json::parse(app::answer_message(8, app::Answer(dump_json(json(hostile)))));
  EXPECT_EQ(ok["value"], hostile);
  EXPECT_EQ(ok["ok"], true);
  auto event = json::parse(app::event_message("downloads", ordered_json::array({ordered_json{{"file_name", hostile}}})));
  EXPECT_EQ(event["type"], "event");
  EXPECT_EQ(event["event"], "downloads");
  EXPECT_EQ(event["payload"][0]["file_name"], hostile);
  // Bytes that are not UTF-8 (a Linux file name) still give valid JSON text.
  auto bad = json::parse(app::event_message("notice", ordered_json(std::string("x\xff"))));
  // Only the type is checked, so how the byte 0xff is replaced stays open. Invalid JSON text would
  // already have thrown in parse.
  EXPECT_TRUE(bad["payload"].is_string());
  EXPECT_EQ(json::parse(app::http_answer_body(std::unexpected(hostile)))["error"], hostile);
  // Compared as exact text: the value goes in as JSON null, not as the string "null", and the body
  // has no type or id.
  EXPECT_EQ(app::http_answer_body(app::Answer("null")), R"({"ok":true,"value":null})");
}

}  // namespace
}  // namespace kolv::test

#include "app/shell/page_assets.hpp"

namespace kolv::test {
namespace {

TEST(PageAssetsTest, TheThreeFilesAreStoredWithTheirContentTypes) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/app.js", "text/javascript; charset=utf-8"},
      {"assets/style.css", "text/css; charset=utf-8"},
  };
  for (const auto& [path, mime] : files) {
    auto a = app::find_page_asset(path);
    ASSERT_TRUE(a.has_value()) << path;
    EXPECT_FALSE(a->bytes.empty()) << path;
    EXPECT_EQ(a->mime, mime) << path;
  }
  // The empty path must give the start page, recognised by its title text.
  EXPECT_NE(app::find_page_asset("")->bytes.find("ORVA Download Manager"), std::string_view::npos);
  // Near misses of stored names: a bare folder, a parent step, a leading slash and a longer
  // suffix. The lookup must not tidy a path into a match.
  for (const char* other : {"assets", "../index.html", "/index.html", "assets/app.js.map", "favicon.ico"})
    EXPECT_FALSE(app::find_page_asset(other).has_value()) << other;
}

}  // namespace
}  // namespace kolv::test
