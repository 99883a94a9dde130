#include "core/util.hpp"

#include <tuple>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SanitizeFileName, Table) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"a<b>c", "a_b_c"},
      {"\"*/:<>?\\|", "_________"},
      {"a\tb\nc", "a_b_c"},
      {"\x01", "_"},
      {"x\x7Fy", "x_y"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},                        // U+00E9 stays
      {"a\xC2\x85z", "a_z"},                                // U+0085, a C1 control
      {"a\xC2\x9F" "b\xC2\xA0" "c", "a_b\xC2\xA0" "c"},    // U+009F goes, U+00A0 inside stays
      {"  report.pdf. ", "report.pdf"},
      {"\xE3\x80\x80name\xC2\xA0", "name"},                // ideographic and no-break spaces trimmed
      {"name. . .", "name"},
      {" . ", ""},
      {"", ""},
      {"...", ""},
      {"..", ""},
      {"   ", ""},
      {"con.txt", "_con.txt"},
      {"Aux", "_Aux"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"LPT3.", "_LPT3"},
      {"COM10", "COM10"},
      {"COM4", "COM4"},
      {"console", "console"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                  // not UTF-8: replacement character
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                      // cut sequence: one replacement
      {"evil\xE2\x80\xAE" "fdp.exe", "evilfdp.exe"},          // U+202E would show it as "evilexe.pdf"
      {"\xE2\x80\xAA" "a\xE2\x80\xAB" "b\xE2\x80\xAC\xE2\x80\xAD" "c\xE2\x81\xA6" "d\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       "abcd"},                                              // U+202A-U+202E, U+2066-U+2069
      {"name\xC2\xA0.", "name"},                             // the dot goes, then the no-break space
      {" \xE2\x80\xAE .", ""},                                // nothing left once the control goes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_file_name(c.in), c.out);
  }
}

// A title can hide characters that draw nothing: kept in a file name they make two names that look
// alike, or a name that looks empty.
TEST(SanitizeFileName, InvisibleCharactersGo) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"a\u200Eb\u200Fc\u061Cd", "abcd"},                // bidirectional marks
      {"clip\u2028one\u2029two", "cliponetwo"},              // line and paragraph separators
      {"\uFEFFclip", "clip"},                               // byte-order mark
      {"zero\u200Bwidth\u2060joiner\u2063", "zerowidthjoiner"},
      {"soft\u00ADhyphen", "softhyphen"},
      {"\u202E\u202D\u2066", ""},                          // only overrides: nothing is left
      {"\u200Dclip\u200C", "clip"},                         // joiners at the ends join nothing
      {"\u09B0\u200D\u09CD\u09AF", "\u09B0\u200D\u09CD\u09AF"},  // inside a Bengali word it stays
      {"\U0001F469\u200D\U0001F4BB.mp4", "\U0001F469\u200D\U0001F4BB.mp4"},  // and inside an emoji
      {"\u200D\u200C", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_file_name(c.in), c.out);
  }
  EXPECT_EQ(sanitized_or("\u202E\u200B\uFEFF", kFallbackFileName), "download");
  EXPECT_EQ(visible_file_name("\u200E.hidden"), "hidden");
}

TEST(SanitizeFileName, CutsToCharactersAndBytesKeepingTheExtension) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {repeat("a", 250), repeat("a", 200)},
      {repeat("a", 200), repeat("a", 200)},
      {repeat("a", 250) + ".pdf", repeat("a", 196) + ".pdf"},
      // 255 bytes at most with ".kolvpart.json.tmp" and " (n)": 229 bytes, cut between characters.
      {repeat("\xC3\xA9", 150), repeat("\xC3\xA9", 114)},
      {repeat("\xC3\xA9", 114), repeat("\xC3\xA9", 114)},
      {repeat("\xE4\xB8\xAD", 80) + ".mp4", repeat("\xE4\xB8\xAD", 75) + ".mp4"},
      {repeat("\xF0\x9F\x98\x80", 60), repeat("\xF0\x9F\x98\x80", 57)},
      // An extension too long to be one is cut like the rest; the device-name mark counts.
      {"con." + repeat("x", 250), "_con." + repeat("x", 195)},
      // What the cut leaves at the end is cleaned like any name's end.
      {repeat("a", 198) + " .b" + repeat("c", 100), repeat("a", 198)},
      {"con" + repeat(" ", 250) + "x", "_con"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    std::string out = sanitize_file_name(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_LE(out.size() + std::string_view(".kolvpart.json.tmp").size(), 255u - 8u);
  }
}

// Removing a download names its working files by sanitising the stored name again: a second pass
// must never change a name.
TEST(SanitizeFileName, SanitisingTwiceChangesNothing) {
  const std::vector<std::string> pieces = {"a",        "\xC3\xA9",     ".",           " ",    "\xC2\xA0",
                                           "con",      "\xE2\x80\xAE", "\xE4\xB8\xAD", "\x01", "\xF0\x9F\x98\x80",
                                           "\xE3\x80\x80", "nul.",     ":",           "\xFF",
                                           "\xE2\x80\x8D", "\xEF\xBB\xBF"};
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    std::size_t n = next() % 320;
    for (std::size_t i = 0; i < n; ++i) in += pieces[next() % pieces.size()];
    std::string once = sanitize_file_name(in);
    ASSERT_EQ(sanitize_file_name(once), once) << in;
  }
}

TEST(SanitizedOr, FallsBackOnlyWhenNothingIsLeft) {
  EXPECT_EQ(sanitized_or("..", kFallbackFileName), "download");
  EXPECT_EQ(sanitized_or(" . . ", kFallbackTorrentName), "torrent");
  EXPECT_EQ(sanitized_or("", kFallbackFileName), "download");
  EXPECT_EQ(sanitized_or("a?b", kFallbackFileName), "a_b");
  EXPECT_EQ(sanitized_or("\x01", kFallbackFileName), "_");
}

TEST(VisibleFileName, KeepsTheWordsAndNeverLeadsWithADot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../escape1", "escape1"},
      {"..", ""},
      {".hidden.mp4", "hidden.mp4"},
      {"._ .x", "x"},
      {".\u00A0.x", "x"},       // the no-break space goes with the cleaning, uncovering a dot
      {".con", "_con"},          // what is left is cleaned like any name
      {"_x", "_x"},              // no dot in front: nothing taken
      {"a/../b", "a_.._b"},
      {"My Clip", "My Clip"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(visible_file_name(in), want) << in;
    EXPECT_EQ(visible_file_name(want), want) << in;
  }
}

TEST(Extensions, HasAndWith) {
  struct HasCase {
    const char* name;
    const char* ext;
    bool has;
  } const has_cases[] = {
      {"VIDEO.TS", "ts", true}, {"video.ts", "TS", true}, {"ts", "ts", false},
      {"a.tar.gz", "gz", true}, {"a.tar.gz", "tar", false}, {"a.tar.gz", "tar.gz", true},
      {"a.mp4x", "mp4", false},
  };
  for (const auto& c : has_cases) EXPECT_EQ(has_extension(c.name, c.ext), c.has) << c.name << " " << c.ext;

  struct WithCase {
    const char* name;
    const char* out;
  } const with_cases[] = {
      {"video.ts", "video.mp4"}, {"a.b.c", "a.b.mp4"}, {".hidden", ".hidden.mp4"},
      {"noext", "noext.mp4"},   {"Video.TS", "Video.mp4"}, {"", ".mp4"},
  };
  for (const auto& c : with_cases) EXPECT_EQ(with_extension(c.name, "mp4"), c.out) << c.name;
}

// The one numbering of free names: HTTP part files, torrent entries and paths, and every other
// free name take it.
TEST(NumberedFileName, Table) {
  const std::vector<std::tuple<std::string, std::uint64_t, std::string>> cases = {
      {"a.txt", 1, "a (1).txt"},          {"movie.tar.gz", 2, "movie.tar (2).gz"}, {".bashrc", 1, ".bashrc (1)"},
      {"noext", 12, "noext (12)"},        {"", 1, " (1)"},                         {"f (1).bin", 1, "f (1) (1).bin"},
  };
  for (const auto& [name, n, want] : cases) EXPECT_EQ(numbered_file_name(name, n), want) << name;
}

TEST(UniquePath, PicksTheFirstFreeNumberedName) {
  test::TempDir dir;
  const fs::path& d = dir.path();
  EXPECT_EQ(unique_path(d, "a.txt"), d / "a.txt");

  std::ofstream(d / "a.txt") << "x";
  std::ofstream(d / "a (1).txt") << "x";
  EXPECT_EQ(unique_path(d, "a.txt"), d / "a (2).txt");

  fs::create_directory(d / "movie.tar.gz");  // a folder takes the name too
  EXPECT_EQ(unique_path(d, "movie.tar.gz"), d / "movie.tar (1).gz");

  std::ofstream(d / ".bashrc") << "x";
  EXPECT_EQ(unique_path(d, ".bashrc"), d / ".bashrc (1)");

  std::ofstream(d / "noext") << "x";
  EXPECT_EQ(unique_path(d, "noext"), d / "noext (1)");

  fs::create_symlink(d / "nowhere", d / "link.bin");  // a dangling link is taken as well
  EXPECT_EQ(unique_path(d, "link.bin"), d / "link (1).bin");

  EXPECT_FALSE(fs::exists(d / "a (2).txt"));  // it only looks
}

TEST(FileNameFromUrl, Table) {
  struct Case {
    const char* url;
    std::optional<std::string> name;
  } const cases[] = {
      {"http://h/x/%E2%82%AC.pdf?y=1", "\xE2\x82\xAC.pdf"},
      {"http://h/dir/file.zip#frag", "file.zip"},
      {"http://h/dir/", "dir"},
      {"http://h/a//", "a"},
      {"http://h/", std::nullopt},
      {"http://h", std::nullopt},
      {"http://h/..%2e/", std::nullopt},
      {"http://h/a%2Fb%3F.txt", "a_b_.txt"},
      {"http://h/con.txt", "_con.txt"},
      {"http://h/%zz%4", "%zz%4"},
      {"http://h/%FF.bin", "\xEF\xBF\xBD.bin"},
      {"mailto:a@b.c", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << chain_text(url.error());
    EXPECT_EQ(file_name_from_url(*url), c.name);
  }
}

TEST(FileNameFromContentDisposition, Table) {
  struct Case {
    const char* value;
    std::optional<std::string> name;
  } const cases[] = {
      {"attachment; filename=\"a.pdf\"; filename*=UTF-8''b%20c.pdf", "b c.pdf"},
      {"attachment; filename*=UTF-8''b%20c.pdf; filename=\"a.pdf\"", "b c.pdf"},
      {"attachment; filename=\"a.pdf\"", "a.pdf"},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment; filename=\"a;b.pdf\"", "a"},
      {"attachment", std::nullopt},
      {"", std::nullopt},
      {"attachment; filename=a.pdf; filename=b.pdf", "b.pdf"},
      {"attachment; filename=a.pdf; filename=\"\"", "a.pdf"},
      {"ATTACHMENT; FILENAME=A.PDF", "A.PDF"},
      {"attachment;FileName*=utf-8'en'%E2%82%AC%20rates.txt", "\xE2\x82\xAC rates.txt"},
      {"attachment; filename*=\"UTF-8''q.txt\"", "q.txt"},
      {"attachment; filename*=plain%41.txt", "plainA.txt"},           // no charset: taken whole
      {"attachment; filename*=iso-8859-1''%E9.txt", "\xEF\xBF\xBD.txt"},  // read as UTF-8 regardless
      {"attachment; filename*=UTF-8''; filename=x.bin", "x.bin"},     // empty asterisk value: go on
      {"attachment; filename*=UTF-8''%zz", "%zz"},
      {"attachment; filename = \"spaced.txt\"", std::nullopt},        // blanks before "=" do not count
      {"attachment; filename=  \"  a?b.txt \"  ", "a_b.txt"},
      {"attachment; filename=report/../../etc.txt", "report_.._.._etc.txt"},
      {"attachment; filename=\"con\"", "_con"},
      // A value that cleans to nothing is no name at all.
      {"attachment; filename*=UTF-8''..; filename=x.bin", "x.bin"},
      {"attachment; filename=x.bin; filename=\"...\"", "x.bin"},
      {"attachment; filename=\" . \"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(file_name_from_content_disposition(c.value), c.name);
  }
}

}  // namespace
}  // namespace kolv::core
