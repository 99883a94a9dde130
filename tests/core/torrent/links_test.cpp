// Which links are torrents (the table the page's suite reads too) and the name of a magnet link.
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.hpp"
#include "common/json.hpp"
#include "core/torrent/metadata.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;

// Replaces every {dir} marker, searching again from the start after each one, so dir must not
// contain the marker itself or the loop would not end.
std::string replaced(std::string text, const std::string& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
    text.replace(at, 5, dir);
  return text;
}

TEST(TorrentLinks, SharedTable) {
  auto bytes = read_file(KOLV_TORRENT_LINKS);
  ASSERT_TRUE(bytes) << chain_text(bytes.error());
  auto table = parse_json(*bytes);
  ASSERT_TRUE(table);
  test::TempDir dir("kolv-links");
  for (const auto& c : (*table)["cases"]) {
    const std::string text = replaced(c["text"].get<std::string>(), dir.path().string());
    SCOPED_TRACE(text);
    // Emptied before each case, so a file or folder made for an earlier one cannot sway this
    // answer.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    if (c.contains("file")) {
      // The entry is made at the path without its outer spaces, while the check below gets the
      // text with them. A case with "file" needs non-blank text, as substr throws otherwise.
      std::string at = text.substr(text.find_first_not_of(' '));
      at = at.substr(0, at.find_last_not_of(' ') + 1);
      if (c["file"] == "folder") {
        fs::create_directories(at);
      } else {
        std::ofstream(at) << "d4:infoe";
      }
    }
    EXPECT_EQ(is_torrent_url(text), c["torrent"].get<bool>());
  }
}

TEST(TorrentLinks, MagnetDisplayName) {
  struct Case {
    std::string text;
    // nullopt means no name was found; an empty string is a different result, expected for "..".
    std::optional<std::string> name;
  };
  // Blank values are passed over: "+%20+" decodes to three spaces, so "second" wins. "a%2Fb%3Ac"
  // decodes to "a/b:c", whose separators become underscores.
  const std::vector<Case> cases = {
      {"magnet:?xt=urn:btih:abc&dn=My+Movie%20%28HD%29", "My Movie (HD)"},
      {"  magnet:?dn=x  ", "x"},
      {"magnet:?xt=urn:btih:abc&DN=x", std::nullopt},
      {"magnet:?dn=&dn=b", "b"},
      {"magnet:?dn=+%20+&dn=second", "second"},
      {"MAGNET:?dn=x", std::nullopt},
      {"http://127.0.0.1/?dn=x", std::nullopt},
      {"magnet:?dn=a%2Fb%3Ac", "a_b_c"},
      {"magnet:?dn=..", std::string()},
      {"magnet:?dn=%FFname", "\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(magnet_display_name(c.text), c.name);
  }
}

}  // namespace
}  // namespace kolv::core
