#include "core/torrent/claim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "core/torrent/engine.hpp"
#include "core/util.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClaimSuffix = ".kolvtorrent";

// One claim at a time in this process: two jobs never take the same free name, and a removal
// never reads a claim half rewritten.
std::mutex g_claims;

// ".<hash>.parts" → ".<hash>.kolvtorrent": the claim sits beside the engine's part file's name.
std::string claim_file_name(const std::string& part_file) {
  return part_file.substr(0, part_file.size() - std::string_view(".parts").size()) +
         std::string(kClaimSuffix);
}

// One plain name, never a way out of the folder.
bool plain_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

// A relative path that stays below the folder.
bool inside(const std::string& rel) {
  if (rel.empty() || rel.find('\0') != std::string::npos) return false;
  const fs::path p(rel);
  if (p.is_absolute()) return false;
  return std::none_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".." || c == "."; });
}

std::string claim_text(const TorrentClaim& c) {
  json files = json::array();
  for (const auto& [i, p] : c.files) files.push_back(json::array({i, p}));
  json j = {{"entry", c.entry}, {"folder", c.folder},        {"key", c.key},
            {"links", c.links}, {"files", std::move(files)}, {"part_file", c.part_file}};
  return dump_json(j);
}

std::optional<TorrentClaim> read_claim(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto j = parse_json(*text);
  if (!j) return std::nullopt;
  try {
    TorrentClaim c;
    c.entry = j->at("entry").get<std::string>();
    c.folder = j->at("folder").get<bool>();
    c.key = j->at("key").get<std::string>();
    c.links = j->at("links").get<std::vector<std::string>>();
    for (const auto& f : j->at("files"))
      c.files.emplace_back(f.at(0).get<std::uint64_t>(), f.at(1).get<std::string>());
    c.part_file = j->at("part_file").get<std::string>();
    // What removal deletes stays inside the claimed entry, the part file included.
    const fs::path part(c.part_file);
    const std::string part_name = part.filename().string();
    if (!plain_name(c.entry) || !inside(c.part_file) || !part_name.starts_with('.') ||
        !part_name.ends_with(".parts") || !(part.parent_path().empty() || part.parent_path() == c.entry))
      return std::nullopt;
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Makes the entry if nothing stands at its path: 0 when made, else the errno (EEXIST when taken).
int make_entry(const fs::path& p, bool folder) {
  if (folder) return ::mkdir(p.c_str(), 0777) == 0 ? 0 : errno;
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

bool is_kind(const fs::path& p, bool folder) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return false;
  return folder ? fs::is_directory(st) : fs::is_regular_file(st);
}

bool absent(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

// Deletes the claim's files of the selection, its part file, and the folders that are left empty,
// the top folder last. Nothing outside the claimed entry is touched.
void delete_claimed(const fs::path& dir, const TorrentClaim& c,
                    const std::optional<std::vector<std::uint64_t>>& files) {
  // A top folder replaced by a link or a file is no longer the download's.
  if (c.folder && !is_kind(dir / c.entry, true)) return;
  std::vector<std::string> paths;
  for (const auto& [i, rel] : c.files)
    if (!files || files->empty() || std::find(files->begin(), files->end(), i) != files->end())
      paths.push_back(rel);
  paths.push_back(c.part_file);
  std::set<fs::path> parents;
  for (const auto& rel : paths) {
    if (!inside(rel) || (*fs::path(rel).begin() != c.entry && rel != c.part_file)) continue;
    std::error_code ec;
    const auto st = fs::symlink_status(dir / rel, ec);
    if (!ec && !fs::is_directory(st)) fs::remove(dir / rel, ec);
    for (fs::path up = fs::path(rel).parent_path(); !up.empty(); up = up.parent_path()) parents.insert(up);
  }
  // Deepest first, so a folder is empty once its sub-folders went; fs::remove keeps a non-empty one.
  std::vector<fs::path> ordered(parents.begin(), parents.end());
  std::sort(ordered.begin(), ordered.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& up : ordered)
    if (is_kind(dir / up, true)) {
      std::error_code ec;
      fs::remove(dir / up, ec);
    }
}

}  // namespace

Result<TorrentClaim> claim_torrent_entry(const fs::path& dir, const std::string& name, bool folder,
                                         const std::vector<char>& torrent_file,
                                         const std::vector<std::pair<std::uint64_t, std::string>>& files,
                                         const std::string& link) {
  const auto part = torrent_part_file_name(torrent_file);
  const auto key = torrent_engine_key(torrent_file);
  if (!part || !key) return fail("could not start the torrent");
  const fs::path claim_path = dir / claim_file_name(*part);

  std::lock_guard lock(g_claims);
  TorrentClaim c;
  bool made = false;
  if (auto old = read_claim(claim_path); old && old->key == *key && old->folder == folder) {
    const fs::path at = dir / old->entry;
    if (is_kind(at, folder)) {
      c = *old;
    } else if (absent(at)) {
      // Its entry went (deleted by hand): the name is still this download's.
      if (int err = make_entry(at, folder); err == 0) {
        c = *old;
        made = true;
      }
    }
  }
  if (c.entry.empty() && folder && is_kind(dir / name, true) && !absent(dir / name / *part)) {
    // A folder a run of this torrent began before claims were kept: its part file shows whose it is.
    c.entry = name;
  }
  while (c.entry.empty()) {
    const fs::path candidate = unique_path(dir, name);
    const int err = make_entry(candidate, folder);
    if (err == EEXIST) continue;  // taken since it was looked at
    if (err != 0)
      return fail(Error(os_error_text(err)).context(fmt::format("could not create {}", candidate.string())));
    c.entry = candidate.filename().string();
    made = true;
  }
  c.folder = folder;
  c.key = *key;
  c.files.clear();
  for (const auto& [i, rel] : files) c.files.emplace_back(i, folder ? c.entry + "/" + rel : c.entry);
  c.part_file = folder ? c.entry + "/" + *part : *part;
  const std::string trimmed(trim_white(link));
  if (std::find(c.links.begin(), c.links.end(), trimmed) == c.links.end()) c.links.push_back(trimmed);
  if (auto saved = write_file_atomic(claim_path, claim_text(c)); !saved) {
    std::error_code ec;
    if (made) fs::remove(dir / c.entry, ec);
    return fail(std::move(saved.error()));
  }
  return c;
}

bool forget_torrent_download(const fs::path& dir, const std::string& link,
                             const std::optional<std::vector<std::uint64_t>>& files, bool delete_files) {
  const std::string trimmed(trim_white(link));
  std::vector<fs::path> claims;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() > kClaimSuffix.size() + 1 && n.front() == '.' && n.ends_with(kClaimSuffix))
      claims.push_back(it->path());
  }
  bool found = false;
  // Held throughout, so a new claim of the torrent in this folder waits until its files are gone.
  std::lock_guard lock(g_claims);
  for (const auto& path : claims) {
    std::optional<TorrentClaim> c = read_claim(path);
    if (!c) continue;
    auto at = std::find(c->links.begin(), c->links.end(), trimmed);
    if (at == c->links.end()) continue;
    found = true;
    c->links.erase(at);
    if (!c->links.empty()) {
      // Another download of the torrent writes into the same entry: its files stay.
      (void)write_file_atomic(path, claim_text(*c));
      continue;
    }
    // Out of the engine first: a torrent still seeding there would keep the files open and claim
    // them for the next add of the same torrent. A job that runs it there still (the same link
    // added again) keeps it, and its files.
    const fs::path save_path = c->folder ? dir / c->entry : dir;
    if (auto engine = running_torrent_engine(); engine && !engine->retire(c->key, save_path)) continue;
    if (delete_files) delete_claimed(dir, *c, files);
    std::error_code gone;
    fs::remove(path, gone);
  }
  return found;
}

}  // namespace kolv::core
