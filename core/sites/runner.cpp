#include "core/sites/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/hls/ffmpeg.hpp"
#include "core/owned.hpp"
#include "core/sites/ytdlp.hpp"
#include "core/tools/child_process.hpp"
#include "core/tools/locate.hpp"
#include "core/tools/text.hpp"
#include "core/util.hpp"

namespace kolv::core::sites {

namespace fs = std::filesystem;

namespace {

std::optional<double> read_number(std::string_view field) {
  std::string t(trim_white(field));
  if (t.empty() || t == "None" || t == "NA") return std::nullopt;
  // A decimal number may carry a leading "+", which from_chars does not take; one sign only.
  std::string_view digits = t;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '+' && digits[1] != '-') digits.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The text of a template field that yt-dlp printed JSON-quoted; none when it is not one JSON text.
std::optional<std::string> json_text(std::string_view field) {
  auto v = parse_json(field);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A progress field: JSON-quoted texts are decoded, numbers and anything else stay as printed.
std::string progress_field(std::string_view field) {
  if (field.starts_with('"'))
    if (auto t = json_text(field)) return std::move(*t);
  return std::string(field);
}

std::uint64_t whole(std::optional<double> v) {
  if (!v || std::isnan(*v) || *v <= 0) return 0;
  if (*v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*v);
}

// The path with its extension replaced (or appended when it has none).
fs::path replace_ext(const fs::path& p, std::string_view ext) {
  fs::path out = p;
  out.replace_extension(ext);
  return out;
}

// The size of an open file; 0 when it cannot be read.
std::int64_t size_of(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// An open file as a program this one starts reaches it: the descriptor, handed over.
std::string handed(int fd) { return fmt::format("/dev/fd/{}", fd); }

// Makes the file `name` in the work folder, never over anything there; the descriptor, or -1.
UniqueFd make_in(const HeldFolder& work, const std::string& name) {
  return UniqueFd(::openat(work.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

// Opens a regular file of the work folder for reading (never through a link, never blocking).
UniqueFd open_regular(const HeldFolder& work, const std::string& name) {
  auto fd = open_no_follow(work.fd(), name, OpenAs::Read);
  return fd && *fd ? std::move(**fd) : UniqueFd();
}

// One cover step: ffmpeg with the open files it reads and writes handed to it. Its failure is of
// no interest (the cover never fails the run). A pause stops it.
bool cover_step(std::vector<std::string> args, const std::vector<int>& files, const CancellationToken& cancel) {
  auto ffmpeg = locate_ffmpeg();
  args.insert(args.begin(), {"-y", "-hide_banner", "-loglevel", "error"});
  return ffmpeg && !cancel.is_cancelled() && run_ffmpeg(*ffmpeg, args, &cancel, files).has_value();
}

// The cover picture, made beside the video in the work folder when yt-dlp made none, and the video
// with the picture in it. ffmpeg reads the video held open and writes only into files this job has
// just made there, handed to it open, so a folder swapped for a link meanwhile leads nowhere and
// nothing put at a name in the folder is read or written. The video with its cover is a new file of
// the job's own, returned open; the video itself is never written over.
std::optional<MadeHandle> make_cover(const HeldFolder& work, const MadeHandle& video, const EngineOptions& o,
                                     const CancellationToken& cancel) {
  const std::string picture = replace_ext(video.name, "jpg").string();
  if (identity_in(work.fd(), picture) || o.audio_only || !locate_ffmpeg()) return std::nullopt;
  const UniqueFd pic = make_in(work, picture);
  bool grabbed = false;
  for (const char* at : {"3", "0"}) {
    if (pic.get() < 0) break;
    if (cover_step({"-ss", at, "-i", handed(video.fd.get()), "-frames:v", "1", "-q:v", "3", "-f", "mjpeg",
                    handed(pic.get())},
                   {video.fd.get(), pic.get()}, cancel) &&
        size_of(pic.get()) > 0) {
      grabbed = true;
      break;
    }
  }
  const std::string tmp = replace_ext(video.name, "cover.tmp.mp4").string();
  UniqueFd out = grabbed && o.thumb_embed ? make_in(work, tmp) : UniqueFd();
  if (out.get() < 0) return std::nullopt;
  const bool embedded =
      cover_step({"-i", handed(video.fd.get()), "-i", handed(pic.get()), "-map", "0", "-map", "1", "-c", "copy",
                  "-disposition:v:1", "attached_pic", "-movflags", "+faststart", "-f", "mp4", handed(out.get())},
                 {video.fd.get(), pic.get(), out.get()}, cancel) &&
      size_of(out.get()) > 0;
  // Replaced at its name meanwhile, it is not taken: the video goes without its cover.
  auto made = identity_of_fd(out.get());
  const auto at_name = identity_in(work.fd(), tmp);
  if (!embedded || !made || !at_name || !same_entry(*made, *at_name)) return std::nullopt;
  return MadeHandle{std::move(out), work.path() / tmp, tmp, *made, work};
}

// What yt-dlp resumes from: a download in progress (".part", its fragments "...part-Frag<n>") and
// the state of a fragmented download (".ytdl"). Every other file it writes may be the output of a
// step that was cut short (a remux or merge writes under the finished name, a thumbnail conversion
// over the picture), and yt-dlp would take such a file as done ("has already been downloaded").
// A finished download that a later step had not used yet is fetched again.
bool resumable_fragment(std::string_view name) {
  return ends_with(name, ".part") || ends_with(name, ".ytdl") ||
         name.find(".part-Frag") != std::string_view::npos;
}

// Makes the work folder ready for another run: it keeps only what a download in progress resumes
// from, and what is not yt-dlp's (a folder, an entry another download records). The folder is
// worked on through its descriptor and no link in it is ever followed.
Status clear_for_resume(OwnedFiles& owned, const HeldFolder& work) {
  auto names = folder_names(work.fd());
  if (!names) return fail(std::move(names.error()).context(fmt::format("could not list {}", work.path().string())));
  auto others = owned.others_on(work);
  if (!others) return fail(std::move(others.error()));
  // What the download itself recorded in its work folder stays too (what tells the folder again on
  // a drive whose inode numbers do not last).
  auto mine = owned.entries();
  if (!mine) return fail(std::move(mine.error()));
  for (const MadeEntry& e : *mine)
    if (e.path.parent_path() == work.path()) others->add(e);
  for (const std::string& name : *names) {
    struct stat st{};
    if (::fstatat(work.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (S_ISREG(st.st_mode) && resumable_fragment(name)) continue;
    const auto id = identity_in(work.fd(), name);
    if (id && others->has(work.path() / name, *id)) continue;
    // Deleted the safe way: one another download put at the name meanwhile stays.
    if (auto cleared = owned.clear_at(work, name); !cleared) return cleared;
  }
  return {};
}

// Standard error, collected line by line on its own thread. Every byte is read to the end, so a
// chatty yt-dlp never blocks on a full pipe; lines that are not UTF-8 are kept with replacements.
struct ErrorCollector {
  std::mutex m;
  std::string text;
  bool done = false;
};

void collect_stderr(int fd, std::shared_ptr<ErrorCollector> out) {
  std::string pending;
  char buf[8192];
  auto add_line = [&](std::string_view line) {
    std::lock_guard lock(out->m);
    out->text += tools::utf8_lossy(line);
    out->text += '\n';
  };
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      add_line(line);
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) add_line(pending);
  ::close(fd);
  std::lock_guard lock(out->m);
  out->done = true;
}

}  // namespace

std::string site_work_name(const std::string& url) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(url.data(), url.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < 8 && i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return fmt::format(".kolvsite-{}", hex);
}

std::string output_template(const std::optional<std::string>& file_name) {
  if (file_name) {
    std::string stem = sanitize_file_name(*file_name);
    const std::string lowered = ascii_lower(stem);
    if (ends_with(lowered, ".mp4") || ends_with(lowered, ".mp3")) stem.resize(stem.size() - 4);
    stem = visible_file_name(stem);
    if (!stem.empty()) {
      std::string escaped;
      for (char c : stem) {
        escaped += c;
        if (c == '%') escaped += '%';
      }
      return fmt::format("{}.%(ext)s", escaped);
    }
  }
  return "%(title).150B.%(ext)s";
}

std::optional<ProgressUpdate> apply_progress_line(ProgressState& st, std::string_view rest) {
  std::vector<std::string_view> f;
  std::size_t start = 0;
  while (true) {
    auto sp = rest.find(' ', start);
    f.push_back(rest.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (f.size() <= 4) return std::nullopt;
  const std::uint64_t downloaded = whole(read_number(progress_field(f[0])));
  auto total_raw = read_number(progress_field(f[1]));
  if (!total_raw) total_raw = read_number(progress_field(f[2]));
  std::optional<std::uint64_t> total;
  if (total_raw) total = whole(total_raw);
  const double speed = read_number(progress_field(f[3])).value_or(0.0);
  const std::string format_id = progress_field(f[4]);
  if (format_id != st.last_format_id) {
    if (!st.last_format_id.empty()) {
      st.base_bytes += st.format_total;
      st.parts_done += 1;
    }
    st.last_format_id = format_id;
    st.format_total = 0;
  }
  st.format_total = total ? *total : downloaded;
  ProgressUpdate u;
  u.downloaded = st.base_bytes + downloaded;
  if (total) u.size = st.base_bytes + *total;
  u.speed = speed;
  u.parts_done = st.parts_done;
  return u;
}

namespace {

// The roles of the job's entries in its download's record, and the name of the finished video in
// the work folder, kept from the moment it is complete until it has moved out. The finished video
// and the picture to keep are recorded in the work folder for that time too: a run stopped before
// they moved out goes on with those very files, never with whatever stands at their names.
constexpr const char* kWorkRole = "site-work";
constexpr const char* kFinalRole = "final";
constexpr const char* kCoverRole = "cover";
constexpr const char* kFinishedKey = "site-finished";
constexpr const char* kWaitingVideoRole = "site-video";
constexpr const char* kWaitingCoverRole = "site-cover";

// The work folder as yt-dlp and the ffmpeg it starts reach it: through the descriptor this
// program holds, so the folder's name, renamed or replaced by a link meanwhile, is never followed.
// A descriptor handed to yt-dlp itself would not reach its ffmpeg: yt-dlp starts it with every
// descriptor but the standard ones closed, and with paths under its own.
fs::path reached_through(const HeldFolder& work) { return fmt::format("/proc/{}/fd/{}", ::getpid(), work.fd()); }

// A message of yt-dlp's with the work folder named by its path, not by the descriptor it was
// reached through.
Error with_folder_named(const Error& e, const fs::path& given, const fs::path& work) {
  auto named = [&](std::string text) {
    const std::string from = given.string(), to = work.string();
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
    return text;
  };
  const auto& chain = e.chain();
  if (chain.empty()) return e;
  Error out(named(chain.back()), e.kind());
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) out.context(named(*it));
  return out;
}

// yt-dlp's command line for one job working in `work`.
tools::ChildSpec job_command(const fs::path& ytdlp, const std::optional<std::string>& file_name, const std::string& url,
                             const fs::path& work, const EngineOptions& o, std::uint64_t fragments) {
  std::error_code ec;
  tools::ChildSpec spec = ytdlp_command(ytdlp);
  auto add = [&](std::initializer_list<std::string> a) { spec.args.insert(spec.args.end(), a); };
  if (o.audio_only) {
    add({"-f", "ba/b", "-x", "--audio-format", "mp3", "--audio-quality", "0"});
  } else {
    add({"-f", format_selector(o.quality), "--merge-output-format", "mp4", "--remux-video", "mp4"});
    if (o.subtitle_langs) {
      std::string_view langs = trim_white(*o.subtitle_langs);
      if (!langs.empty()) add({"--write-subs", "--write-auto-subs", "--sub-langs", std::string(langs), "--embed-subs"});
    }
  }
  if (o.thumb_file || o.thumb_embed) add({"--convert-thumbnails", "jpg", "--write-thumbnail"});
  if (o.thumb_embed) add({"--embed-thumbnail"});
  add({"--no-write-playlist-metafiles"});
  if (o.force_site) add({"--playlist-items", "1"});
  if (o.cookies_file && fs::is_regular_file(*o.cookies_file, ec)) add({"--cookies", o.cookies_file->string()});
  add({"--windows-filenames", "--no-mtime"});
  // A title names the file when the job has no name of its own: bidirectional controls go and
  // control characters become "_", as in every other name this program makes.
  add({"--replace-in-metadata", "title", R"([\u202a-\u202e\u2066-\u2069])", "", "--replace-in-metadata", "title",
       R"([\x00-\x1f\x7f-\x9f])", "_"});
  // yt-dlp keeps a title's leading dot, which would hide the file: the dots, blanks and "_" in
  // front of the words go, and a title of nothing else becomes "video".
  add({"--replace-in-metadata", "title", R"(^\s*\.[\s._]*)", "", "--replace-in-metadata", "title", R"(^\s*$)", "video"});
  add({"--concurrent-fragments", std::to_string(fragments)});
  add({"--retries", std::to_string(o.retries), "--fragment-retries", std::to_string(o.retries)});
  if (o.speed_limit) add({"--limit-rate", std::to_string(*o.speed_limit)});
  if (o.proxy) add({"--proxy", *o.proxy});
  if (auto ffmpeg = locate_ffmpeg()) add({"--ffmpeg-location", ffmpeg->string()});
  add({"-P", "home:" + work.string(), "-P", "temp:" + work.string(), "-o", output_template(file_name)});
  // Every field JSON-quoted: a value can then hold no line break, so no title can print a line
  // that reads as one of these markers.
  add({"--newline", "--progress", "--progress-template",
       "download:KOLVPROG %(progress.downloaded_bytes)j %(progress.total_bytes)j %(progress.total_bytes_estimate)j "
       "%(progress.speed)j %(info.format_id)j"});
  add({"--print", "before_dl:KOLVTITLE %(title)j", "--print", "after_move:KOLVFILE %(filepath)j"});
  // A link that begins with "-" must never be read as an option.
  add({"--", url});
  return spec;
}

// Reads yt-dlp's standard output line by line into `handle_line` until it ends. A pause kills
// yt-dlp's group and ends with Cancelled.
Status follow_output(tools::ChildProcess& child, const CancellationToken& cancel,
                     const std::function<Status(std::string_view)>& handle_line) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(last_os_error());
  const UniqueFd wake_guard(wake);
  CancelCallbackGuard on_cancel(cancel, [wake] {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  auto stop = [&] {
    child.kill_group();
    (void)child.wait();
    return fail(Cancelled());
  };
  std::string pending;
  char buf[8192];
  bool eof = false;
  while (!eof) {
    if (cancel.is_cancelled()) return stop();
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (fds[1].revents != 0) continue;  // the token fired: handled at the top
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) {
      eof = true;
    } else {
      pending.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto s = handle_line(line); !s) return s;
      pending.erase(0, nl + 1);
    }
    if (eof && !pending.empty()) {
      if (auto s = handle_line(pending); !s) return s;
    }
  }
  // The output has ended, yet yt-dlp may go on running (or hang): a pause still ends it.
  while (true) {
    auto ended = child.wait_end(wake);
    if (!ended) return fail(ended.error());
    if (*ended) return {};
    if (cancel.is_cancelled()) return stop();
  }
}

// Runs yt-dlp in the work folder and returns the path of the file it reported as finished.
Result<fs::path> run_ytdlp(const fs::path& ytdlp, const std::optional<std::string>& file_name, const std::string& url,
                           const fs::path& work, const EngineOptions& o, const CancellationToken& cancel,
                           JobStatusSender* status) {
  const std::uint64_t fragments = o.connections == 0 ? 1 : std::min<std::uint64_t>(o.connections, 16);
  auto child = tools::ChildProcess::start(job_command(ytdlp, file_name, url, work, o, fragments));
  if (!child) return fail(std::move(child.error()).context("could not start yt-dlp"));

  auto errors = std::make_shared<ErrorCollector>();
  std::thread err_thread(collect_stderr, child->release_stderr(), errors);
  struct Joiner {
    std::thread& t;
    bool join = false;
    ~Joiner() {
      if (!t.joinable()) return;
      if (join) {
        t.join();
      } else {
        t.detach();  // ends by itself once yt-dlp's standard error closes
      }
    }
  } joiner{err_thread};

  if (status) status->update([&](JobStatus& s) {
    s.stage = JobStage::Downloading;
    s.connections = fragments;
  });

  ProgressState progress;
  std::optional<fs::path> final_path;
  auto handle_line = [&](std::string_view line) -> Status {
    if (!valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    if (line.size() < 9) return {};
    if (line.starts_with("KOLVPROG ")) {
      if (auto u = apply_progress_line(progress, line.substr(9)); u && status) {
        status->update([&](JobStatus& s) {
          s.downloaded = u->downloaded;
          s.size = u->size;
          s.speed = u->speed;
          s.parts_done = u->parts_done;
        });
      }
    } else if (line.starts_with("KOLVTITLE ")) {
      auto title = json_text(line.substr(10));
      if (!title) return {};
      std::string stem = visible_file_name(trim_white(*title));
      if (stem.empty()) stem = "video";
      std::string name = sanitize_file_name(fmt::format("{}.{}", stem, o.audio_only ? "mp3" : "mp4"));
      if (status) status->update([&](JobStatus& s) { s.file_name = file_name ? *file_name : name; });
    } else if (line.starts_with("KOLVFILE ")) {
      auto path = json_text(line.substr(9));
      if (!path) return {};
      final_path = fs::path(*path);
      if (status) status->update([](JobStatus& s) { s.stage = JobStage::Converting; });
    }
    return {};
  };
  if (auto followed = follow_output(*child, cancel, handle_line); !followed) return fail(followed.error());
  // Whatever yt-dlp left running in its group goes with it, so its standard error closes.
  child->kill_group();
  auto code = child->wait();
  if (!code) return fail(code.error());
  joiner.join = true;
  err_thread.join();
  std::string err_text;
  {
    std::lock_guard lock(errors->m);
    err_text = errors->text;
  }
  if (*code != 0) return fail(ytdlp_error_text(err_text));
  if (!final_path) return fail("yt-dlp finished but no file was saved");
  return *final_path;
}

// The name of the finished video in the work folder, from the path yt-dlp reported under the
// folder it was given: nothing outside the job's work folder is taken or touched, and only a
// regular file counts.
Result<std::string> finished_in(const HeldFolder& work, const fs::path& given, const fs::path& reported) {
  const std::string prefix = given.string() + "/";
  const std::string path = reported.string();
  const std::string name = path.starts_with(prefix) ? path.substr(prefix.size()) : std::string();
  struct stat st{};
  const bool there = !name.empty() && ::fstatat(work.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      (there && S_ISLNK(st.st_mode))) {
    const std::string shown = name.empty() ? path : (work.path() / name).string();
    return fail(Error(tools::utf8_lossy(shown)).context("yt-dlp reported a file outside its work folder"));
  }
  if (!there || !S_ISREG(st.st_mode)) return fail("yt-dlp finished but no file was saved");
  return name;
}

// What stands in the work folder as yt-dlp starts. What it resumes from is left out: it goes on
// writing that, and renames it to the finished name.
Result<std::vector<EntryId>> inventory(const HeldFolder& work) {
  auto names = folder_names(work.fd());
  if (!names) return fail(std::move(names.error()).context(fmt::format("could not list {}", work.path().string())));
  std::vector<EntryId> ids;
  for (const std::string& name : *names)
    if (!resumable_fragment(name))
      if (auto id = identity_in(work.fd(), name)) ids.push_back(*id);
  return ids;
}

// The file `name` that yt-dlp made in its work folder during this run, open, held from here to its
// move: a regular file, never a link, nothing that stood in the folder before the run (`before`)
// and nothing another download records. Anything else fails naming it.
Result<MadeHandle> made_in_run(const OwnedFiles& owned, const HeldFolder& work, const std::string& name,
                               const std::vector<EntryId>& before) {
  const fs::path path = work.path() / name;
  UniqueFd fd = open_regular(work, name);
  if (fd.get() < 0) return fail(fmt::format("yt-dlp's file {} is not a regular file of its own", path.string()));
  auto id = identity_of_fd(fd.get());
  if (!id) return fail(std::move(id.error()).context(fmt::format("could not open {}", path.string())));
  if (std::any_of(before.begin(), before.end(), [&](const EntryId& b) { return same_entry(b, *id); }))
    return fail(fmt::format("yt-dlp's file {} was there before it ran: it is not the file it made", path.string()));
  auto others = owned.others_on(work);
  if (!others) return fail(std::move(others.error()));
  if (others->has(path, *id)) return fail(fmt::format("another download keeps its files at {}", path.string()));
  return MadeHandle{std::move(fd), path, name, *id, work};
}

// Records the open file as the download's, of `role`, while it waits in the work folder.
Status keep_waiting(OwnedFiles& owned, const MadeHandle& h, const char* role) {
  auto seal = seal_of_fd(h.fd.get());
  if (!seal) return fail(std::move(seal.error()));
  return owned.record(MadeEntry{role, h.path, h.id, EntryKind::File, EntryUse::Work, {}, *seal});
}

void forget_waiting(OwnedFiles& owned) {
  for (const char* role : {kWaitingVideoRole, kWaitingCoverRole})
    if (auto kept = owned.entries(role))
      for (const MadeEntry& e : *kept) (void)owned.forget(e.path);
}

// What follows the video's move: the work folder goes with everything left in it (subtitles that
// went into the video, pictures of other formats). Run again after a restart when a run was
// killed after the move.
fs::path after_the_move(OwnedFiles& owned, const fs::path& moved, JobStatusSender* status) {
  if (auto folders = owned.entries(kWorkRole); folders)
    for (const MadeEntry& e : *folders) (void)owned.remove(e);
  forget_waiting(owned);
  (void)owned.drop_value(kFinishedKey);
  if (status) status->update([&](JobStatus& s) {
    s.stage = JobStage::Done;
    s.file_name = moved.filename().string();
  });
  return moved;
}

// Moves the finished files out of the work folder to free names in the download folder, the kept
// cover first and the video last: `video` as yt-dlp named it, its file open as `h` (the video with
// its cover, when that was made). Each name is recorded as the download's result before its rename
// and checked after it, so a run killed at the video's rename ends with it after a restart instead
// of fetching it again.
Result<fs::path> move_out(OwnedFiles& owned, const std::string& video, MadeHandle h,
                          std::optional<MadeHandle> picture, const HeldFolder& dir, JobStatusSender* status) {
  // yt-dlp names the file after the title as it cleans it: the name it goes by is cleaned as every
  // outside name is (no invisible or direction characters, no leading dot), "video" when nothing
  // is left. Never over a file that is there: the user's own of the same name stays as it is.
  const fs::path as_made(video);
  std::string stem = visible_file_name(as_made.stem().string());
  if (stem.empty()) stem = "video";
  const NameAt names = numbered_names(sanitized_or(stem + as_made.extension().string(), "video.mp4"));
  // The cover is named after the video's first free name.
  std::uint64_t first_free = 0;
  while (first_free < 100000 && identity_in(dir.fd(), names(first_free))) ++first_free;
  // The picture never fails the run: when it cannot move, it goes with the work folder.
  if (picture)
    (void)owned.move_own(*picture, dir, numbered_names(replace_ext(names(first_free), "jpg").string()), kCoverRole,
                         EntryUse::Result);
  picture.reset();
  auto moved = owned.move_own(h, dir, [&](std::uint64_t n) { return names(first_free + n); }, kFinalRole,
                              EntryUse::Result);
  // Closed before the work folder goes: where the move was a link and an unlink (FUSE drives), a
  // file still open stays in the folder under a hidden name until it is closed.
  h.fd.reset();
  if (!moved) return fail(moved.error());
  return after_the_move(owned, *moved, status);
}

// The files a run stopped before its move left waiting in the work folder, when they are still the
// ones recorded: the video (none when it is not) and the picture to keep.
Result<std::optional<std::pair<MadeHandle, std::optional<MadeHandle>>>> still_waiting(const OwnedFiles& owned,
                                                                                     const EngineOptions& o) {
  using Waiting = std::optional<std::pair<MadeHandle, std::optional<MadeHandle>>>;
  auto video = owned.open_own(kWaitingVideoRole);
  if (!video) return fail(std::move(video.error()));
  if (!*video) return Waiting{};
  std::optional<MadeHandle> picture;
  if (o.thumb_file)
    if (auto kept = owned.open_own(kWaitingCoverRole); kept && *kept) picture = std::move(**kept);
  return Waiting(std::make_pair(std::move(**video), std::move(picture)));
}

}  // namespace

Result<fs::path> run_ytdlp_job(const std::optional<std::string>& file_name, const std::string& url, const fs::path& dir,
                               const EngineOptions& o, const CancellationToken& cancel, JobStatusSender* status) {
  auto ytdlp = locate_ytdlp();
  if (!ytdlp)
    return fail("yt-dlp not found - it is needed for YouTube and other video sites (put it next to the program, in "
                "tools/, or on PATH)");
  const std::shared_ptr<OwnedFiles> owned = files_of(o);
  // An earlier run was stopped right after its video had moved out: only what follows the move is
  // left to do.
  if (auto done = owned->finished(kFinalRole); !done) {
    return fail(std::move(done.error()));
  } else if (*done) {
    return after_the_move(*owned, (*done)->path, status);
  }
  // The download folder is made at the first run only: later, its folder missing means its drive
  // is away, not a folder to make afresh.
  auto folder = owned->download_folder(dir);
  if (!folder) return fail(std::move(folder.error()));
  // yt-dlp acts on the files in its output folder as if they were its own: it skips a download
  // whose name is taken, converts a picture over one of the same name, deletes files it means to
  // write. It therefore works in a folder this job made, on the same disk as the download folder,
  // and the finished files move out under free names once it is done.
  auto made = owned->work_folder(*folder, numbered_names(site_work_name(url)), kWorkRole);
  if (!made) return fail(std::move(made.error()));
  auto work = HeldFolder::of(*made);
  if (!work) return fail(std::move(work.error()));
  // An earlier run was stopped after its video was complete, before it moved out.
  auto waiting_name = owned->value(kFinishedKey);
  if (!waiting_name) return fail(std::move(waiting_name.error()));
  if (*waiting_name) {
    auto waiting = still_waiting(*owned, o);
    if (!waiting) return fail(std::move(waiting.error()));
    if (*waiting)
      return move_out(*owned, **waiting_name, std::move((*waiting)->first), std::move((*waiting)->second), *folder,
                      status);
  }
  // What yt-dlp leaves now under a finished name may be cut short: only a run that ends well
  // names the finished video again.
  if (auto dropped = owned->drop_value(kFinishedKey); !dropped) return fail(dropped.error());
  forget_waiting(*owned);
  if (auto ready = clear_for_resume(*owned, *work); !ready) return fail(ready.error());
  auto before = inventory(*work);
  if (!before) return fail(std::move(before.error()));
  if (status) status->update([](JobStatus& s) { s.stage = JobStage::Probing; });

  const fs::path given = reached_through(*work);
  auto reported = run_ytdlp(*ytdlp, file_name, url, given, o, cancel, status);
  if (!reported) return fail(with_folder_named(reported.error(), given, work->path()));
  auto video = finished_in(*work, given, *reported);
  if (!video) return fail(std::move(video.error()));
  auto result = made_in_run(*owned, *work, *video, *before);
  if (!result) return fail(std::move(result.error()));
  if (o.thumb_file || o.thumb_embed)
    if (auto with_cover = make_cover(*work, *result, o, cancel)) result = std::move(*with_cover);
  // A pause during the cover steps: the finished video stays in the work folder, which the next
  // run clears and fetches again (as after a pause during any of yt-dlp's own steps).
  if (cancel.is_cancelled()) return fail(Cancelled());
  std::optional<MadeHandle> picture;
  if (o.thumb_file)
    if (auto kept = made_in_run(*owned, *work, replace_ext(*video, "jpg").string(), *before))
      picture = std::move(*kept);
  if (auto kept = keep_waiting(*owned, *result, kWaitingVideoRole); !kept) return fail(kept.error());
  if (picture)
    if (auto kept = keep_waiting(*owned, *picture, kWaitingCoverRole); !kept) return fail(kept.error());
  if (auto kept = owned->put_value(kFinishedKey, *video); !kept) return fail(kept.error());
  return move_out(*owned, *video, std::move(*result), std::move(picture), *folder, status);
}

}  // namespace kolv::core::sites
