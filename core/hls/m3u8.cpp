/*
 * Turns the text of an M3U8 playlist into a master list of variants or a media list of segments,
 * in one pass over its lines. Tags fill pending state, and the next line that is an address takes
 * it up and becomes a variant or a segment. The small parsers above the pass return none for text
 * that does not read, and the pass decides for each tag whether that means a default value or a
 * refusal. Each record's estimated memory is charged against the caller's room before it is
 * stored. The same estimate, and a digest of the segments, are offered for playlists already
 * parsed.
 */
#include "core/hls/m3u8.hpp"

#include <locale.h>
#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "common/text.hpp"

namespace kolv::core {

namespace {

// substr stops at the end of a shorter text, so a line shorter than the tag compares unequal and
// needs no length check.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Read as 64 bits first, so 4294967296 is refused here and not cut down to 0.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_playlist_decimal(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// A decimal floating-point number, "inf", "infinity" and "nan" in any case included.
std::optional<double> parse_duration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool plus = body[0] == '+';
  // from_chars takes no leading "+", so one is removed here; a second sign after it ("+-5") is
  // refused, as from_chars would read the "-".
  if (plus) {
    body.remove_prefix(1);
    if (body.empty() || body[0] == '-' || body[0] == '+') return std::nullopt;
  }
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole text has to be used up: "9.5s" stops at the "s" and gives none.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    // from_chars refuses a value out of the double's range; the usual notation reads a huge one as
    // infinity and a tiny one as (nearly) zero, which strtod gives. Its C locale keeps "." the point.
    if (r.ec == std::errc::result_out_of_range && r.ptr == body.data() + body.size()) {
      // Made once and kept for the program's life, so playlists full of such values do not each
      // create a locale.
      static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
      // strtod_l needs a terminated text, which a view into the playlist is not. "1e999" comes out
      // as infinity.
      std::string copy(body);
      return strtod_l(copy.c_str(), nullptr, c_locale);
    }
    return std::nullopt;
  }
  return v;
}

// Reads the IV as one hexadecimal number, aligned to the right: "0x1F" becomes fifteen zero bytes
// followed by 0x1f. Empty text, more than 32 digits or a character that is no hex digit gives
// none.
std::optional<std::array<std::uint8_t, 16>> parse_iv(std::string_view value) {
  std::string_view v = trim_white(value);
  while (starts_with(v, "0x")) v.remove_prefix(2);
  while (starts_with(v, "0X")) v.remove_prefix(2);
  if (v.empty() || v.size() > 32) return std::nullopt;
  std::string padded(32 - v.size(), '0');
  padded += v;
  std::array<std::uint8_t, 16> iv{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(padded[2 * i]);
    int lo = hex_value(padded[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    iv[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return iv;
}

// "1920x1080" gives 1920 and 1080. Both sides must be whole 32-bit numbers, so "1920x" and
// "1920x1080x2" give none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_resolution(std::string_view value) {
  auto x = value.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_u32(value.substr(0, x));
  auto h = parse_u32(value.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

// The address goes into the error message through text_without_user_info, since messages may be
// shown or stored.
Result<Url> resolve_uri(const Url& base, std::string_view written) {
  auto u = base.resolve(written);
  if (!u) return fail(std::move(u.error()).context(fmt::format("bad URI in playlist: {}", text_without_user_info(written))));
  return u;
}

Error invalid_byte_range(std::string_view text) {
  std::string_view t = trim_white(text);
  return Error(t.empty() ? std::string("invalid byte range") : fmt::format("invalid byte range {}", t));
}

// The pointer leads into the list itself, so it must not outlive the list or a change to that
// entry.
const std::string* find(const AttributeList& attrs, const char* name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? nullptr : &it->second;
}

// The block the allocator gives a text too long to stay inside its record (more than 15 bytes):
// the text, its end and the block's header, rounded up to 16 bytes.
std::uint64_t text_block(std::size_t length) { return length > 15 ? (length + 1 + 8 + 15) / 16 * 16 : 0; }

// What a parsed address holds besides its record: the blocks of its texts.
std::uint64_t address_size(const Url& url) {
  // Short parts cost nothing extra, as they stay inside the record; a 40-character address text
  // counts (40 + 1 + 8 + 15) / 16 * 16 = 64 bytes.
  return text_block(url.to_string().size()) + text_block(url.scheme().size()) + text_block(url.host().size()) +
         text_block(url.path().size()) + (url.query() ? text_block(url.query()->size()) : 0);
}

// A key or section shared by the segments under its tag: the record with its control block.
constexpr std::uint64_t kSharedOverhead = 32;

// The method is not counted because "AES-128" fits inside its text's record, and the IV is held in
// the key's own record.
std::uint64_t key_size(const HlsKey& key) {
  return sizeof(HlsKey) + kSharedOverhead + (key.uri ? address_size(*key.uri) : 0);
}

std::uint64_t init_size(const InitSection& init) {
  return sizeof(InitSection) + kSharedOverhead + address_size(init.uri);
}

// Leaves out the key and the section, which many segments share; they are counted once, at their
// tag or by segment_records_size.
std::uint64_t segment_size(const HlsSegment& segment) { return sizeof(HlsSegment) + address_size(segment.uri); }

Error stream_too_large() {
  return Error(fmt::format("stream too large: its playlists would take more than {} MiB of memory",
                           kStreamRecordsLimit >> 20));
}

// The lines that are neither blank nor a tag or comment: each becomes a segment or a variant.
std::uint64_t count_entries(std::string_view text) {
  // Must split lines as parse_m3u8 does, since the count sizes its segment list; a last line
  // without a newline counts too.
  std::uint64_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = trim_white(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty() && line[0] != '#') ++n;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return n;
}

}  // namespace

// Gives the total that parse_m3u8 charges for the same segments, their keys and sections, so a
// caller can work out how much room is left for a second playlist.
std::uint64_t segment_records_size(const std::vector<HlsSegment>& segments) {
  std::uint64_t total = 0;
  const HlsKey* key = nullptr;
  const InitSection* init = nullptr;
  for (const auto& s : segments) {
    total += segment_size(s);
    // Shared by the segments that follow their tag: counted where they change.
    if (s.key && s.key.get() != key) total += key_size(*s.key);
    // Compared by address, not content: two tags with equal text made two records, and both take
    // memory.
    if (s.init && s.init.get() != init) total += init_size(*s.init);
    key = s.key.get();
    init = s.init.get();
  }
  return total;
}

std::optional<std::uint64_t> parse_playlist_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Lets only digits through, so a second sign or a space inside is refused; after this only a
  // value too large for 64 bits can still fail below.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Splits NAME=value pairs at commas, except inside quotes: BANDWIDTH=1280000,CODECS="a,b" gives
// two entries, the second with the value a,b. Text without a "=" ends the reading and keeps the
// pairs found so far.
AttributeList parse_attribute_list(std::string_view text) {
  AttributeList out;
  std::string_view rest = trim_white(text);
  while (!rest.empty()) {
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    // Names are stored in upper case, so the lookups by "URI" or "METHOD" match however the
    // playlist writes them; values keep their case.
    std::string name = ascii_upper(trim_white(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      rest.remove_prefix(1);
      auto close = rest.find('"');
      // A quote that never closes takes the rest of the line as its value.
      if (close == std::string_view::npos) {
        value = std::string(rest);
        rest = {};
      } else {
        value = std::string(rest.substr(0, close));
        rest.remove_prefix(close + 1);
        while (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
      }
    } else {
      auto comma = rest.find(',');
      value = std::string(trim_white(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    // A name given twice keeps its last value.
    out[std::move(name)] = std::move(value);
    rest = trim_white(rest);
  }
  return out;
}

std::optional<std::uint64_t> byte_range_last(const ByteRange& range) {
  // Zero is tested first because length - 1 would wrap around. Offset 5 with length 10 gives 14,
  // the last byte included in the range.
  if (range.length == 0 || range.length - 1 > std::numeric_limits<std::uint64_t>::max() - range.offset)
    return std::nullopt;
  return range.offset + (range.length - 1);
}

// Reads "length@offset": "500@1000" is 500 bytes from byte 1000. Without "@" the range starts at
// previous_end, or at 0 when there is none.
std::optional<ByteRange> parse_byte_range(std::string_view text, std::optional<std::uint64_t> previous_end) {
  std::string_view t = trim_white(text);
  auto at = t.find('@');
  auto length = parse_playlist_decimal(trim_white(t.substr(0, at)));
  if (!length) return std::nullopt;
  std::uint64_t offset = previous_end.value_or(0);
  if (at != std::string_view::npos) {
    auto o = parse_playlist_decimal(trim_white(t.substr(at + 1)));
    // An offset that is written but does not read refuses the range; falling back to previous_end
    // would fetch other bytes than the playlist names.
    if (!o) return std::nullopt;
    offset = *o;
  }
  return ByteRange{offset, *length};
}

// SHA-256 over everything that decides a segment's content and place. run_hls makes it part of the
// stream's identity, so altering the line format below changes that identity even for a stream
// that has not changed.
std::string segments_digest(const std::vector<HlsSegment>& segments) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  auto range_text = [](const std::optional<ByteRange>& r) {
    // The "-" holds the field's place when there is no range.
    return r ? fmt::format("{}@{}", r->length, r->offset) : std::string("-");
  };
  std::string line;
  for (const auto& s : segments) {
    // One line per segment, its fields apart by a byte no address holds.
    line = fmt::format("{}\x1f{}\x1f{}\x1f{}", s.uri.to_string(), s.duration, range_text(s.byte_range), s.sequence);
    if (s.key) {
      line += fmt::format("\x1f{}\x1f{}\x1f", s.key->method, s.key->uri ? s.key->uri->to_string() : "-");
      if (s.key->iv)
        for (auto b : *s.key->iv) line += fmt::format("{:02x}", b);
    }
    if (s.init) line += fmt::format("\x1f{}\x1f{}", s.init->uri.to_string(), range_text(s.init->byte_range));
    line += '\n';
    // Hashed line by line, so the text of a long stream is never held in memory as a whole.
    EVP_DigestUpdate(ctx.get(), line.data(), line.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Fails on the first thing that would make the download wrong, such as a bad address, a bad byte
// range or an unsupported key method, while an unreadable duration, sequence or bandwidth becomes
// 0. `room` is the memory in bytes that the records may take.
Result<HlsPlaylist> parse_m3u8(std::string_view text, const Url& base, std::uint64_t room) {
  while (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!starts_with(trim_white(text), "#EXTM3U")) return fail("not an M3U8 playlist");
  // Every entry takes at least its record: a text that lists more than the room holds is refused
  // before anything is read, and the list never grows by copying itself.
  const std::uint64_t entries = count_entries(text);
  // The smaller record is used because a line's kind is not known yet. If it took 200 bytes, a
  // room of 1000 would let five entries through and refuse a sixth. Dividing the room also avoids
  // a product that could overflow.
  if (entries > room / std::min(sizeof(HlsSegment), sizeof(HlsVariant))) return fail(stream_too_large());
  std::uint64_t used = 0;
  // Adds before it compares, so after a false the total is already over the room and the parse has
  // to end.
  auto take = [&](std::uint64_t bytes) {
    used += bytes;
    return used <= room;
  };

  // The pending values belong to the next address line only and are cleared there, while the key
  // and the section stay in force until another tag changes them.
  std::optional<AttributeList> pending_variant;
  double pending_duration = 0.0;
  std::optional<ByteRange> pending_range;
  std::optional<std::uint64_t> previous_end;
  std::shared_ptr<const HlsKey> key;
  std::shared_ptr<const InitSection> init;
  std::uint64_t sequence = 0;
  bool ended = false;
  HlsMaster master;
  HlsMediaPlaylist media;
  media.segments.reserve(static_cast<std::size_t>(entries));

  std::size_t pos = 0;
  // pos runs to one past the size as the end mark, so a last line without a newline is still read;
  // the empty one after a final newline is skipped.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!raw.empty() && raw.back() == '\r' && nl != std::string_view::npos) raw.remove_suffix(1);
    std::string_view line = trim_white(raw);
    if (line.empty()) continue;

    auto after = [&](std::string_view tag) { return line.substr(tag.size()); };
    if (starts_with(line, "#EXT-X-STREAM-INF:")) {
      // Kept until an address line follows; a second such tag before that replaces the first.
      pending_variant = parse_attribute_list(after("#EXT-X-STREAM-INF:"));
    } else if (starts_with(line, "#EXT-X-MEDIA:")) {
      AttributeList a = parse_attribute_list(after("#EXT-X-MEDIA:"));
      HlsMedia m;
      if (auto v = find(a, "TYPE")) m.media_type = *v;
      if (auto v = find(a, "GROUP-ID")) m.group_id = *v;
      if (auto v = find(a, "DEFAULT")) m.is_default = *v == "YES";
      if (auto v = find(a, "URI")) {
        auto u = resolve_uri(base, trim_white(*v));
        if (!u) return fail(u.error());
        m.uri = std::move(*u);
      }
      if (!take(sizeof(HlsMedia) + text_block(m.media_type.size()) + text_block(m.group_id.size()) +
                (m.uri ? address_size(*m.uri) : 0)))
        return fail(stream_too_large());
      master.media.push_back(std::move(m));
    } else if (starts_with(line, "#EXT-X-MEDIA-SEQUENCE:")) {
      // Numbers the segments that follow: after a value of 100 they get 100, 101 and so on.
      sequence = parse_playlist_decimal(trim_white(after("#EXT-X-MEDIA-SEQUENCE:"))).value_or(0);
    } else if (starts_with(line, "#EXTINF:")) {
      std::string_view r = after("#EXTINF:");
      // Cuts off the title after the comma: "9.009,Intro" leaves "9.009".
      r = trim_white(r.substr(0, r.find(',')));
      pending_duration = parse_duration(r).value_or(0.0);
    } else if (starts_with(line, "#EXT-X-KEY:")) {
      AttributeList a = parse_attribute_list(after("#EXT-X-KEY:"));
      const std::string* m = find(a, "METHOD");
      std::string method = m ? *m : "NONE";
      if (method == "NONE") {
        // Only later segments lose the key; those already read hold their own share of it.
        key.reset();
      } else if (method == "AES-128") {
        HlsKey k;
        k.method = "AES-128";
        if (auto v = find(a, "URI")) {
          auto u = resolve_uri(base, trim_white(*v));
          if (!u) return fail(u.error());
          k.uri = std::move(*u);
        }
        if (auto v = find(a, "IV")) k.iv = parse_iv(*v);
        if (!take(key_size(k))) return fail(stream_too_large());
        // One constant record shared by the segments that follow, so a key is charged and stored
        // once however many use it.
        key = std::make_shared<const HlsKey>(std::move(k));
      } else {
        return fail(fmt::format("this stream is DRM-protected ({}) and cannot be downloaded", method));
      }
    } else if (starts_with(line, "#EXT-X-MAP:")) {
      AttributeList a = parse_attribute_list(after("#EXT-X-MAP:"));
      const std::string* uri = find(a, "URI");
      if (!uri) return fail("EXT-X-MAP without URI");
      auto u = resolve_uri(base, trim_white(*uri));
      if (!u) return fail(u.error());
      InitSection s{std::move(*u), std::nullopt};
      if (auto v = find(a, "BYTERANGE")) {
        // A section's range without an offset starts at 0, not where the last segment's range
        // ended.
        s.byte_range = parse_byte_range(*v, 0);
        if (!s.byte_range) return fail(invalid_byte_range(*v));
      }
      if (!take(init_size(s))) return fail(stream_too_large());
      init = std::make_shared<const InitSection>(std::move(s));
    } else if (starts_with(line, "#EXT-X-BYTERANGE:")) {
      // Dropping a range that does not read would fetch the whole resource as this one segment.
      pending_range = parse_byte_range(after("#EXT-X-BYTERANGE:"), previous_end);
      if (!pending_range) return fail(invalid_byte_range(after("#EXT-X-BYTERANGE:")));
    } else if (starts_with(line, "#EXT-X-SESSION-KEY")) {
      // Other session keys are passed over, since a segment's key is taken from #EXT-X-KEY alone.
      if (line.find("SAMPLE-AES") != std::string_view::npos)
        return fail("this stream is DRM-protected and cannot be downloaded");
    } else if (line == "#EXT-X-ENDLIST") {
      // Without this tag the playlist counts as live, and run_hls then prints its live-stream
      // note.
      ended = true;
    } else if (starts_with(line, "#")) {
      // comments and every tag this engine does not need
    } else if (pending_variant) {
      auto u = resolve_uri(base, line);
      if (!u) return fail(u.error());
      HlsVariant v;
      v.uri = std::move(*u);
      if (auto b = find(*pending_variant, "BANDWIDTH")) v.bandwidth = parse_playlist_decimal(*b).value_or(0);
      if (auto r = find(*pending_variant, "RESOLUTION")) v.resolution = parse_resolution(*r);
      if (auto au = find(*pending_variant, "AUDIO")) v.audio = *au;
      // Cleared so that the next address needs its own tag to be a variant; otherwise it is read
      // as a segment.
      pending_variant.reset();
      if (!take(sizeof(HlsVariant) + address_size(v.uri) + (v.audio ? text_block(v.audio->size()) : 0)))
        return fail(stream_too_large());
      master.variants.push_back(std::move(v));
    } else {
      auto u = resolve_uri(base, line);
      if (!u) return fail(u.error());
      HlsSegment s;
      s.uri = std::move(*u);
      s.byte_range = pending_range;
      if (pending_range) {
        // An end past 2^64 is not wrapped: the next range then has no end to start from (and the
        // fetch of this one is refused).
        const ByteRange& r = *pending_range;
        previous_end.reset();
        // After "1000@0" the end is 1000, so a following range written as just "500" covers bytes
        // 1000 to 1499.
        if (r.length <= std::numeric_limits<std::uint64_t>::max() - r.offset) previous_end = r.offset + r.length;
      }
      pending_range.reset();
      s.init = init;
      s.key = key;
      s.duration = pending_duration;
      s.sequence = sequence;
      ++sequence;
      // A segment without its own #EXTINF gets 0, not the duration of the one before.
      pending_duration = 0.0;
      // Charged while the segment is still whole; the move on the next line empties its address.
      if (!take(segment_size(s))) return fail(stream_too_large());
      media.segments.push_back(std::move(s));
    }
  }

  // One variant is enough to make the playlist a master, and segments read beside it are dropped.
  if (!master.variants.empty()) return HlsPlaylist{std::move(master)};
  if (!media.segments.empty()) {
    media.ended = ended;
    return HlsPlaylist{std::move(media)};
  }
  // A text with only tags ends here too, even when #EXT-X-MEDIA lines were read.
  return fail("playlist contains no streams or segments");
}

}  // namespace kolv::core
