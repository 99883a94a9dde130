/*
 * Turns an address into the segments of one media playlist, with at most two fetches.
 * resolve_playlist runs fetch_and_parse on the address: the body is fetched, decoded to UTF-8 and
 * handed to parse_m3u8 with the address the fetch ended at. A media playlist is returned at once;
 * a master goes through choose_variant and a pick of audio rendition, then the variant's playlist
 * is fetched the same way. The decoding half works on bytes alone and the choosing half on parsed
 * records alone, so neither touches the network. No state is kept between calls, and the first
 * error from a fetch or parse ends the run.
 */
#include "core/hls/resolve.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/hls/fetch.hpp"

namespace kolv::core {

namespace {

// Returns a view into the caller's buffer, so the result must not outlive it. A string of blanks
// alone comes back empty.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

// The "charset" parameter of a Content-Type value, quotes removed.
std::optional<std::string> charset_of(const std::string& content_type) {
  std::string_view rest = content_type;
  // Each round drops everything through the next semicolon, so the media type before the first one
  // is never read as a parameter. With `text/plain; Charset="utf-8"` the one round sees
  // `Charset="utf-8"` and returns utf-8. The first charset found wins, even if iconv_name later
  // doesn't know it.
  for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest.remove_prefix(semi + 1);
    std::string_view param = trim_ascii(rest.substr(0, rest.find(';')));
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_lower(trim_ascii(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim_ascii(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// The iconv name of a WHATWG encoding label; none for an unknown label (read as UTF-8).
std::optional<std::string> iconv_name(const std::string& label) {
  struct Entry {
    // Where a list is split over several string literals, the blank ending each piece keeps the
    // labels on both sides apart.
    const char* labels;  // blank-separated WHATWG labels of one encoding
    // decode_with compares this name with "UTF-8" and looks for the prefix "UTF-16", so those
    // spellings must stay in step with it.
    const char* name;
  };
  // Several labels lead to a wider encoding than they name, as WHATWG has it: "iso-8859-1" and
  // "ascii" give CP1252, "gb2312" gives GBK.
  static const Entry kTable[] = {
      {"unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8", "UTF-8"},
      {"866 cp866 csibm866 ibm866", "CP866"},
      {"csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2", "ISO-8859-2"},
      {"csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3", "ISO-8859-3"},
      {"csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4", "ISO-8859-4"},
      {"csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988",
       "ISO-8859-5"},
      {"arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
       "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987",
       "ISO-8859-6"},
      {"csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
       "iso_8859-7:1987 sun_eu_greek",
       "ISO-8859-7"},
      {"csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
       "iso_8859-8:1988 visual csiso88598i iso-8859-8-i logical",
       "ISO-8859-8"},
      {"csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6", "ISO-8859-10"},
      {"iso-8859-13 iso8859-13 iso885913", "ISO-8859-13"},
      {"iso-8859-14 iso8859-14 iso885914", "ISO-8859-14"},
      {"csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9", "ISO-8859-15"},
      {"iso-8859-16", "ISO-8859-16"},
      {"cskoi8r koi koi8 koi8-r koi8_r", "KOI8-R"},
      {"koi8-ru koi8-u", "KOI8-U"},
      {"csmacintosh mac macintosh x-mac-roman", "MACINTOSH"},
      {"dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874", "CP874"},
      {"cp1250 windows-1250 x-cp1250", "CP1250"},
      {"cp1251 windows-1251 x-cp1251", "CP1251"},
      {"ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
       "iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252",
       "CP1252"},
      {"cp1253 windows-1253 x-cp1253", "CP1253"},
      {"cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
       "windows-1254 x-cp1254",
       "CP1254"},
      {"cp1255 windows-1255 x-cp1255", "CP1255"},
      {"cp1256 windows-1256 x-cp1256", "CP1256"},
      {"cp1257 windows-1257 x-cp1257", "CP1257"},
      {"cp1258 windows-1258 x-cp1258", "CP1258"},
      {"x-mac-cyrillic x-mac-ukrainian", "MAC-CYRILLIC"},
      {"chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk", "GBK"},
      {"gb18030", "GB18030"},
      {"big5 big5-hkscs cn-big5 csbig5 x-x-big5", "BIG5-HKSCS"},
      {"cseucpkdfmtjapanese euc-jp x-euc-jp", "EUC-JP"},
      {"csiso2022jp iso-2022-jp", "ISO-2022-JP"},
      {"csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis", "CP932"},
      {"cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 "
       "windows-949",
       "CP949"},
      {"unicodefffe utf-16be", "UTF-16BE"},
      {"csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le", "UTF-16LE"},
  };
  std::string l = ascii_lower(trim_ascii(label));
  if (l.empty()) return std::nullopt;
  for (const auto& e : kTable) {
    std::string_view all = e.labels;
    while (!all.empty()) {
      auto sp = all.find(' ');
      // Whole labels are compared, never prefixes: "iso-8859-1" doesn't match inside
      // "iso-8859-10". For the last label `sp` is npos and substr takes all that remains.
      if (all.substr(0, sp) == l) return std::string(e.name);
      if (sp == std::string_view::npos) break;
      all.remove_prefix(sp + 1);
    }
  }
  return std::nullopt;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes with iconv; every sequence it refuses becomes U+FFFD and decoding goes on after one byte
// (a code unit for UTF-16). UTF-8 is read by the program's one lossy reading.
std::string decode_with(std::string_view body, const std::string& from) {
  if (from == "UTF-8") return utf8_lossy(body);
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(body);
  // Skipping a whole code unit keeps UTF-16 aligned; after a skip of one byte, every later unit
  // would be read from halves of two neighbours.
  std::size_t unit = from.rfind("UTF-16", 0) == 0 ? 2 : 1;
  std::string out;
  out.reserve(body.size() + body.size() / 2 + 16);
  char buf[8192];
  // iconv's signature wants a non-const pointer, but it only moves the pointer along and doesn't
  // write to the input.
  auto* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    // iconv advances `in` and `o` and lowers both counts even when it returns an error, so what
    // was converted before a bad sequence is appended before the error is looked at.
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (rc != static_cast<std::size_t>(-1)) continue;
    // Only the 8192-byte buffer is full: the input is good, and the next round goes on where this
    // one stopped with the buffer empty again.
    if (errno == E2BIG) continue;
    // EILSEQ, or EINVAL for a cut sequence at the end
    std::size_t skip = std::min(unit, in_left);
    out += kReplacement;
    in += skip;
    in_left -= skip;
    // Puts the descriptor back in its initial shift state. In ISO-2022-JP the bytes after a
    // refused one are thus read as ASCII until the next escape sequence.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buf;
  std::size_t o_left = sizeof buf;
  // Some converters hold back a character until they know whether the next one combines with it;
  // this call without input writes out what is still held.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
  iconv_close(cd);
  return out;
}

// Pairs compare by height first and bandwidth only between equal heights: 1080 lines at 3,000,000
// rank above 720 lines at 9,000,000.
std::pair<std::uint32_t, std::uint64_t> rank(const HlsVariant& v) {
  return {v.resolution ? v.resolution->second : 0, v.bandwidth};
}

std::optional<HlsVariant> best_of(const std::vector<const HlsVariant*>& vs) {
  const HlsVariant* pick = nullptr;
  for (const auto* v : vs) {
    // The `>=` lets an equal rank replace the pick, which is what makes the later variant win;
    // worst_of's strict `<` keeps the earlier.
    if (!pick || rank(*v) >= rank(*pick)) pick = v;
  }
  if (!pick) return std::nullopt;
  return *pick;
}

std::optional<HlsVariant> worst_of(const std::vector<const HlsVariant*>& vs) {
  const HlsVariant* pick = nullptr;
  for (const auto* v : vs) {
    if (!pick || rank(*v) < rank(*pick)) pick = v;
  }
  if (!pick) return std::nullopt;
  return *pick;
}

Result<HlsPlaylist> fetch_and_parse(const HttpClient& client, const Url& address, const CancellationToken* cancel,
                                    const HlsTiming& timing, std::uint64_t room) {
  auto t = fetch_playlist_text(client, address, cancel, timing);
  if (!t) return fail(t.error());
  return parse_m3u8(t->text, t->final_url, room);
}

}  // namespace

std::string decode_playlist_body(std::string_view body, const std::optional<std::string>& content_type) {
  // The marks are tested before the header, so a body starting with EF BB BF is read as UTF-8 even
  // when the Content-Type says windows-1252. substr clamps its length, so bodies shorter than a
  // mark, or empty, simply don't match.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return decode_with(body.substr(3), "UTF-8");
  if (body.substr(0, 2) == "\xFF\xFE") return decode_with(body.substr(2), "UTF-16LE");
  if (body.substr(0, 2) == "\xFE\xFF") return decode_with(body.substr(2), "UTF-16BE");
  std::optional<std::string> name;
  if (content_type) {
    if (auto cs = charset_of(*content_type)) name = iconv_name(*cs);
  }
  return decode_with(body, name.value_or("UTF-8"));
}

Result<PlaylistText> fetch_playlist_text(const HttpClient& client, const Url& address,
                                         const CancellationToken* cancel, const HlsTiming& timing) {
  auto r = fetch_url(client, address, std::nullopt, FetchKind::Playlist, timing, cancel);
  if (!r) return fail(r.error());
  auto final_url = Url::parse(r->final_url);
  if (!final_url) return fail(final_url.error());
  return PlaylistText{decode_playlist_body(r->body, r->content_type), std::move(*final_url)};
}

std::optional<HlsVariant> choose_variant(const std::vector<HlsVariant>& variants, QualityChoice quality) {
  std::vector<const HlsVariant*> all;
  // The pointers refer to the caller's vector, which stays unchanged during the call; best_of and
  // worst_of return copies, so none of them escapes.
  for (const auto& v : variants) all.push_back(&v);
  switch (quality.kind) {
    case QualityChoice::Kind::Best:
      return best_of(all);
    case QualityChoice::Kind::Worst:
      return worst_of(all);
    // With heights 480, 720 and 1080, a limit of 720 leaves 480 and 720 and gives 720; a limit of
    // 360 leaves none and gives 480. A variant without resolution counts as 0 and fits under every
    // limit.
    case QualityChoice::Kind::MaxHeight: {
      std::vector<const HlsVariant*> fit;
      for (const auto* v : all) {
        if (rank(*v).first <= quality.max_height) fit.push_back(v);
      }
      if (!fit.empty()) return best_of(fit);
      return worst_of(all);
    }
  }
  return std::nullopt;
}

std::vector<HlsMedia> audio_renditions(const std::vector<HlsMedia>& media, const std::string& group) {
  std::vector<HlsMedia> out;
  for (const auto& m : media) {
    if (m.media_type == "AUDIO" && m.group_id == group) out.push_back(m);
  }
  return out;
}

Result<ResolvedStream> resolve_playlist(QualityChoice quality, const HttpClient& client, const Url& address,
                                        const CancellationToken* cancel, const HlsTiming& timing, std::uint64_t room) {
  auto first = fetch_and_parse(client, address, cancel, timing, room);
  if (!first) return fail(first.error());
  // The address was itself a media playlist: the quality has no say and no separate audio is
  // reported.
  if (auto* media = std::get_if<HlsMediaPlaylist>(&*first))
    return ResolvedStream{std::move(media->segments), media->ended, std::nullopt, address};

  auto& master = std::get<HlsMaster>(*first);
  // The variant is a copy, as is the audio address taken below, so both outlive the clearing of
  // the master's records.
  auto variant = choose_variant(master.variants, quality);
  if (!variant) return fail("no playable quality found");
  std::optional<Url> audio;
  if (variant->audio) {
    auto group = audio_renditions(master.media, *variant->audio);
    if (!group.empty()) {
      // The first rendition marked default wins, else the first of the group.
      const HlsMedia* pick = &group.front();
      for (const auto& m : group) {
        if (m.is_default) {
          pick = &m;
          break;
        }
      }
      // A rendition may carry no URI; `audio` then stays empty, just as when the group has no
      // entries.
      audio = pick->uri;
    }
  }
  master = HlsMaster{};  // its records go before the variant's are read
  auto second = fetch_and_parse(client, variant->uri, cancel, timing, room);
  if (!second) return fail(second.error());
  auto* media = std::get_if<HlsMediaPlaylist>(&*second);
  // Only one level is followed, so master playlists that point at each other can't keep the
  // fetching going.
  if (!media) return fail("nested master playlists are not supported");
  return ResolvedStream{std::move(media->segments), media->ended, std::move(audio), variant->uri};
}

}  // namespace kolv::core
