/*
 * Makes the program the handler for magnet links and torrent files, and undoes or reports that. It
 * works in two places: keys under the current user's registry hive and, when desktop folders are
 * known, a desktop entry plus the user's mimeapps.list. Registering saves the earlier handlers
 * before overwriting them; unregistering reads those backups first, restores or removes, and
 * deletes the backups near the end. The status counts a type as held only when both places agree.
 * The mimeapps functions that parse and edit text do no file access, and the registration code
 * reads and writes around them.
 */
#include "app/integration/association.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kolv::app {
namespace fs = std::filesystem;
using platform::Hive;

namespace {

// Keys are written for the current user alone, not for the whole machine.
constexpr Hive kUser = Hive::CurrentUser;
constexpr const char* kClasses = "Software\\Classes";
constexpr const char* kAppKey = "Software\\ORVA\\KOLV";
constexpr const char* kCapabilities = "Software\\ORVA\\KOLV\\Capabilities";
constexpr const char* kRegisteredApps = "Software\\RegisteredApplications";
constexpr const char* kAppName = "ORVA Download Manager";
constexpr const char* kMagnetProgId = "KOLV.magnet";
constexpr const char* kTorrentProgId = "KOLV.torrent";
// Part of the registered command, and also the mark by which torrent_handler_status recognises a
// magnet command as the program's own. Changing it makes existing registrations look like someone
// else's.
constexpr const char* kOpenSwitch = "--kolv-open";
// The desktop's defaults before the first registration, kept beside the registry's backups.
constexpr const char* kBackupMagnetDesktop = "BackupMagnetDesktop";
constexpr const char* kBackupTorrentDesktop = "BackupTorrentDesktop";
// Compared with a whole line, so a header with trailing spaces is not recognised.
constexpr const char* kDefaultGroup = "[Default Applications]";

std::string magnet_command_key() {
  return fmt::format("{}\\magnet\\shell\\open\\command", kClasses);
}
std::string torrent_ext_key() {
  return fmt::format("{}\\.torrent", kClasses);
}

// A key created (or opened) and given its values, in order; the first failure ends it.
Status write_key(platform::Registry& reg, const std::string& key,
                 std::initializer_list<std::pair<const char*, std::string>> values) {
  // Values written before a failure stay in place; nothing is rolled back. An empty value name
  // stands for the key's default value.
  if (auto s = reg.create_key(kUser, key); !s) return s;
  for (const auto& [name, data] : values)
    if (auto s = reg.set_text(kUser, key, name, data); !s) return s;
  return {};
}

// A missing file and an unreadable one both give an empty text, which the lookups treat as a list
// without defaults.
std::string read_text_or_empty(const fs::path& file) {
  auto t = read_file(file);
  return t ? *t : std::string();
}

// The non-empty pieces of a list separated by `sep`.
std::vector<std::string> split_list(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (true) {
    const auto at = text.find(sep);
    // When no separator is left, `at` is npos and the piece is the rest of the text. "a::b:" gives
    // "a" and "b": the empty pieces between and after the colons are dropped.
    if (auto piece = text.substr(0, at); !piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// The folders (or names) of a ":"-separated environment variable; none when it is unset or empty.
std::vector<std::string> env_list(const char* name) {
  const char* v = std::getenv(name);
  return split_list(v ? v : "", ':');
}

// Takes the text before the first ';' and trims blanks: " a.desktop ;b.desktop" gives "a.desktop".
// An empty list, or one that starts with ';', gives an empty string.
std::string first_entry(const std::string& list) {
  std::string first = list.substr(0, list.find(';'));
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.pop_back();
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.erase(0, 1);
  return first;
}

// The Exec line's program argument. A path without any of the characters the desktop entry rules
// reserve is written as it is: xdg-open without a desktop environment starts the first word of the
// line unchanged and cannot start a quoted path. Otherwise it is quoted: inside double quotes '"',
// '`', '$' and '\' take a backslash, and the key file's own escaping doubles every backslash again
// (so '$' is written "\\$", '\' four backslashes). '%' is written "%%" either way.
Result<std::string> desktop_exec(const fs::path& program) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const std::string path = program.string();
  // A line break would end the Exec line early and turn the rest of the path into a line of its
  // own.
  if (path.find_first_of("\n\r") != std::string::npos) return fail("path contains a line break");
  const bool quote = path.find_first_of(kReserved) != std::string::npos;
  std::string arg;
  // Quotes, backticks, dollars and backslashes are all in kReserved, so an escaped character
  // implies the quoted form below. '%' is not: "/opt/50%/app" becomes "/opt/50%%/app" and stays
  // unquoted.
  for (char c : path) {
    if (c == '%')
      arg += "%%";
    else if (c == '"' || c == '`' || c == '$')
      arg += std::string("\\\\") + c;
    else if (c == '\\')
      arg += "\\\\\\\\";
    else
      arg += c;
  }
  // The desktop replaces %u with the single link or file being opened.
  if (quote) return fmt::format("\"{}\" {} %u", arg, kOpenSwitch);
  return fmt::format("{} {} %u", arg, kOpenSwitch);
}

Status write_desktop_entry(const DesktopPlaces& places, const fs::path& program) {
  auto exec = desktop_exec(program);
  if (!exec) return fail(std::move(exec.error()));
  // NoDisplay keeps the entry out of application menus while it can still be chosen as a handler.
  // The MimeType line declares the two types that set_desktop_defaults assigns.
  const std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment=Fast download manager by Orva Labs\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType={};{};\n",
      kAppName, *exec, kMagnetMime, kTorrentMime);
  std::error_code ec;
  fs::create_directories(places.applications_dir, ec);
  if (ec) return fail(os_error(ec.value()));
  return write_file_atomic(places.applications_dir / kDesktopFileName, entry, 0644);
}

// Both types are edited in memory and written in one go, so the file does not pass through a state
// with just one of them changed. An empty value removes that type's line.
Status set_desktop_defaults(const DesktopPlaces& places, const std::string& magnet,
                            const std::string& torrent) {
  const std::string before = read_text_or_empty(places.mimeapps_file);
  std::string text = mimeapps_with_default(before, kMagnetMime, magnet);
  text = mimeapps_with_default(text, kTorrentMime, torrent);
  // An unchanged text is not written, so removing defaults from a missing file does not create an
  // empty one.
  if (text == before) return {};
  std::error_code ec;
  fs::create_directories(places.mimeapps_file.parent_path(), ec);
  if (ec) return fail(os_error(ec.value()));
  return write_file_atomic(places.mimeapps_file, text, 0644);
}

// The operating system's own text at the bottom of an error chain.
Status system_status(Status s) {
  if (s) return s;
  // Drops the context that was added around the error and keeps the innermost text.
  return fail(Error(s.error().chain().back()));
}

}  // namespace

std::optional<DesktopPlaces> user_desktop_places() {
  const char* home = std::getenv("HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const bool has_home = home && *home;
  // Without HOME both XDG folders have to be set. That also keeps the fallbacks below from
  // building a path from a null `home`.
  if (!has_home && !(data && *data && config && *config)) return std::nullopt;
  DesktopPlaces p;
  // With HOME=/home/u and neither XDG variable set, the entry goes to
  // /home/u/.local/share/applications and the defaults to /home/u/.config/mimeapps.list.
  p.applications_dir =
      (data && *data ? fs::path(data) : fs::path(home) / ".local" / "share") / "applications";
  p.mimeapps_file = (config && *config ? fs::path(config) : fs::path(home) / ".config") / "mimeapps.list";
  // Lower case because the names become prefixes of per-desktop files: "GNOME" leads to
  // "gnome-mimeapps.list".
  for (const auto& d : env_list("XDG_CURRENT_DESKTOP")) p.desktops.push_back(ascii_lower(d));
  for (const auto& d : env_list("XDG_CONFIG_DIRS")) p.config_dirs.emplace_back(d);
  if (p.config_dirs.empty()) p.config_dirs = {"/etc/xdg"};
  for (const auto& d : env_list("XDG_DATA_DIRS")) p.data_dirs.emplace_back(d);
  // These and /etc/xdg above are the defaults of the XDG base directory specification for unset
  // variables.
  if (p.data_dirs.empty()) p.data_dirs = {"/usr/local/share", "/usr/share"};
  return p;
}

// Walks the lists from the most to the least specific and returns the first entry whose desktop
// file exists. An entry for an application that is not installed is passed over, and the search
// goes on with the next entry, then the next file. No match gives an empty optional.
std::optional<std::string> desktop_default_handler(const DesktopPlaces& places, const std::string& mime) {
  std::vector<fs::path> app_dirs = {places.applications_dir};
  for (const auto& d : places.data_dirs) app_dirs.push_back(d / "applications");
  // A desktop file ID names "vendor/app.desktop" as "vendor-app.desktop".
  auto installed = [&](const std::string& id) {
    // Just the first dash is turned into a slash, so "vendor-my-app.desktop" is also looked for as
    // "vendor/my-app.desktop".
    std::string nested = id;
    if (auto dash = nested.find('-'); dash != std::string::npos) nested[dash] = '/';
    std::error_code ec;
    for (const auto& dir : app_dirs)
      if (fs::is_regular_file(dir / id, ec) || fs::is_regular_file(dir / nested, ec)) return true;
    return false;
  };
  // The user's configuration comes first, then the system configuration folders, then the
  // application folders with the user's own ahead of the shared ones. Changing this order changes
  // which handler is reported.
  std::vector<fs::path> folders = {places.mimeapps_file.parent_path()};
  folders.insert(folders.end(), places.config_dirs.begin(), places.config_dirs.end());
  folders.insert(folders.end(), app_dirs.begin(), app_dirs.end());
  for (const auto& folder : folders) {
    std::vector<std::string> names;
    // Within one folder the files of the running desktops are read before the general one, in the
    // order XDG_CURRENT_DESKTOP lists them.
    for (const auto& d : places.desktops) names.push_back(d + "-mimeapps.list");
    names.push_back("mimeapps.list");
    for (const auto& name : names) {
      const std::string list = mimeapps_default(read_text_or_empty(folder / name), mime);
      for (const auto& entry : split_list(list, ';')) {
        const std::string id = first_entry(entry);
        if (!id.empty() && installed(id)) return id;
      }
    }
  }
  return std::nullopt;
}

ordered_json to_json(const TorrentHandlerStatus& s) {
  ordered_json j = ordered_json::object();
  j["magnet"] = s.magnet;
  j["torrent"] = s.torrent;
  return j;
}

// Empty when the key or its default value cannot be read, which callers can tell apart from a
// default value that exists but is an empty string.
std::optional<std::string> read_default_value(platform::Registry& registry, Hive hive,
                                              const std::string& key) {
  if (!registry.open_key(hive, key)) return std::nullopt;
  auto v = registry.get_text(hive, key, "");
  if (!v) return std::nullopt;
  return *v;
}

// Returns the raw value, which may be a ';'-separated list. Lines outside the default group are
// ignored, and if the key occurs more than once there, the last one counts.
std::string mimeapps_default(const std::string& text, const std::string& mime) {
  std::istringstream in(text);
  std::string line;
  bool in_group = false;
  std::string found;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      in_group = line == kDefaultGroup;
      continue;
    }
    if (in_group && line.starts_with(mime + "=")) found = line.substr(mime.size() + 1);
  }
  return found;
}

// Returns the text with one line for `mime` in the default group, or with none when `value` is
// empty. The first matching line is replaced in place and repeated ones are dropped. Without a
// match the line goes to the end of the group, and without a group both are appended. Other lines
// keep their content and order, though a missing final newline is added.
std::string mimeapps_with_default(const std::string& text, const std::string& mime,
                                  const std::string& value) {
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  const std::string prefix = mime + "=";
  std::vector<std::string> out;
  bool in_group = false;
  bool group_seen = false;
  bool written = false;
  for (const auto& line : lines) {
    if (line.starts_with('[')) {
      // Leaving our group without having met the key: add it at the group's end.
      if (in_group && !written && !value.empty()) {
        out.push_back(prefix + value);
        written = true;
      }
      // Lines keep their carriage return here so that they are written back unchanged; the header
      // therefore has to match with and without it.
      in_group = line == kDefaultGroup || line == std::string(kDefaultGroup) + "\r";
      group_seen = group_seen || in_group;
      out.push_back(line);
      continue;
    }
    if (in_group && line.starts_with(prefix)) {
      if (!written && !value.empty()) out.push_back(prefix + value);
      // Means that the key has been dealt with, so it is set for an empty value too; nothing is
      // then added later.
      written = true;
      continue;
    }
    out.push_back(line);
  }
  // Reached when the default group runs to the end of the text or does not exist. An empty text
  // with value "a.desktop" becomes the group header followed by the one line for the type.
  if (!written && !value.empty()) {
    if (!group_seen) {
      if (!out.empty() && !out.back().empty()) out.push_back("");
      out.push_back(kDefaultGroup);
    }
    out.push_back(prefix + value);
  }
  std::string result;
  for (const auto& l : out) result += l + "\n";
  return result;
}

// Stops at the first failure and leaves what was written so far. Running it again rewrites the
// same keys but keeps the backup from the first time.
Status register_torrent_handler(platform::Registry& reg, const std::optional<DesktopPlaces>& desktop,
                                const fs::path& program) {
  // The registry's texts and the desktop entry hold UTF-8 only: a path that is not would be stored
  // mangled, and the desktop would refuse the entry while the status said the types were ours.
  if (!valid_utf8(program.string())) return fail("path contains invalid UTF-8 characters");
  // The quotes keep a path or link with spaces in one argument; %1 stands for the link or file
  // being opened.
  const std::string command = fmt::format("\"{}\" {} \"%1\"", program.string(), kOpenSwitch);
  const std::string icon = fmt::format("\"{}\",0", program.string());

  if (auto s = reg.create_key(kUser, kAppKey); !s) return s;
  // The presence of this value, even an empty one, says that the backup was taken. Without the
  // check a second registration would save the program's own command as the earlier handler.
  if (!reg.get_text(kUser, kAppKey, "BackupMagnet")) {
    // No earlier handler is stored as an empty text, which unregistering reads as nothing to
    // restore.
    const std::string magnet = read_default_value(reg, kUser, magnet_command_key()).value_or("");
    if (auto s = reg.set_text(kUser, kAppKey, "BackupMagnet", magnet); !s) return s;
    const std::string torrent = read_default_value(reg, kUser, torrent_ext_key()).value_or("");
    if (auto s = reg.set_text(kUser, kAppKey, "BackupTorrent", torrent); !s) return s;
    if (desktop) {
      const std::string text = read_text_or_empty(desktop->mimeapps_file);
      // A default that already names our entry (left from an earlier setup) is nothing to go back to.
      auto earlier = [&](const char* mime) {
        // The first entry decides whether the default is ours, but the whole list is saved, so the
        // alternatives behind it come back as well.
        std::string v = mimeapps_default(text, mime);
        return first_entry(v) == kDesktopFileName ? std::string() : v;
      };
      if (auto s = reg.set_text(kUser, kAppKey, kBackupMagnetDesktop, earlier(kMagnetMime)); !s) return s;
      if (auto s = reg.set_text(kUser, kAppKey, kBackupTorrentDesktop, earlier(kTorrentMime)); !s) return s;
    }
  }
  const std::string magnet = fmt::format("{}\\magnet", kClasses);
  if (auto s = write_key(reg, magnet, {{"", "URL:Magnet link"}, {"URL Protocol", ""}}); !s) return s;
  if (auto s = write_key(reg, magnet + "\\DefaultIcon", {{"", icon}}); !s) return s;
  if (auto s = write_key(reg, magnet + "\\shell\\open\\command", {{"", command}}); !s) return s;
  for (const auto& [progid, description] :
       {std::pair{kMagnetProgId, "Magnet link"}, std::pair{kTorrentProgId, "Torrent file"}}) {
    const std::string key = fmt::format("{}\\{}", kClasses, progid);
    // The "URL Protocol" value marks a class as a link scheme, so the magnet class gets it and the
    // torrent file class does not.
    if (std::string(progid) == kMagnetProgId) {
      if (auto s = write_key(reg, key, {{"", description}, {"URL Protocol", ""}}); !s) return s;
    } else if (auto s = write_key(reg, key, {{"", description}}); !s) {
      return s;
    }
    if (auto s = write_key(reg, key + "\\DefaultIcon", {{"", icon}}); !s) return s;
    if (auto s = write_key(reg, key + "\\shell\\open\\command", {{"", command}}); !s) return s;
  }
  if (auto s = write_key(reg, torrent_ext_key(), {{"", kTorrentProgId}}); !s) return s;
  if (auto s = write_key(reg, torrent_ext_key() + "\\OpenWithProgids", {{kTorrentProgId, ""}}); !s) return s;
  if (auto s = write_key(
          reg, kCapabilities,
          {{"ApplicationName", kAppName}, {"ApplicationDescription", "Fast download manager by Orva Labs"}});
      !s)
    return s;
  if (auto s = write_key(reg, fmt::format("{}\\URLAssociations", kCapabilities), {{"magnet", kMagnetProgId}});
      !s)
    return s;
  if (auto s =
          write_key(reg, fmt::format("{}\\FileAssociations", kCapabilities), {{".torrent", kTorrentProgId}});
      !s)
    return s;
  // This value points to the capabilities key by its path, so it is written once that key and its
  // associations exist.
  if (auto s = write_key(reg, kRegisteredApps, {{kAppName, kCapabilities}}); !s) return s;

  // The desktop asks mimeapps.list on every open, so writing it is the change notice too.
  if (desktop) {
    // The entry is written before the defaults name it, because a default whose desktop file is
    // missing is skipped by the lookup.
    if (auto s = system_status(write_desktop_entry(*desktop, program)); !s) return s;
    if (auto s = system_status(set_desktop_defaults(*desktop, kDesktopFileName, kDesktopFileName)); !s)
      return s;
  }
  return {};
}

Status unregister_torrent_handler(platform::Registry& reg, const std::optional<DesktopPlaces>& desktop) {
  // A missing key and a missing value both read as empty, so unregistering also works when nothing
  // was registered. All four backups are read before anything is changed.
  auto backup = [&](const char* name) {
    if (!reg.open_key(kUser, kAppKey)) return std::string();
    return reg.get_text(kUser, kAppKey, name).value_or("");
  };
  const std::string magnet = backup("BackupMagnet");
  const std::string torrent = backup("BackupTorrent");
  const std::string magnet_desktop = backup(kBackupMagnetDesktop);
  const std::string torrent_desktop = backup(kBackupTorrentDesktop);

  // With a backup just the command is put back, while without one the whole magnet key goes, since
  // there is no earlier handler to keep it for.
  if (!magnet.empty()) {
    if (auto s = write_key(reg, magnet_command_key(), {{"", magnet}}); !s) return s;
  } else {
    (void)reg.delete_tree(kUser, fmt::format("{}\\magnet", kClasses));
  }
  if (!torrent.empty()) {
    // The .torrent key itself stays when there is no backup and only its default value is removed,
    // because other programs may keep values under the same extension.
    if (auto s = write_key(reg, torrent_ext_key(), {{"", torrent}}); !s) return s;
  } else if (reg.open_key(kUser, torrent_ext_key())) {
    (void)reg.delete_value(kUser, torrent_ext_key(), "");
  }
  // Only a default that is still ours is given back: a handler the user chose since stays.
  if (desktop) {
    const std::string text = read_text_or_empty(desktop->mimeapps_file);
    const bool magnet_ours = first_entry(mimeapps_default(text, kMagnetMime)) == kDesktopFileName;
    const bool torrent_ours = first_entry(mimeapps_default(text, kTorrentMime)) == kDesktopFileName;
    if (magnet_ours || torrent_ours) {
      // Both values are always passed on, so a type that is no longer ours gets its current list
      // written back instead of being removed by an empty value.
      const std::string new_magnet = magnet_ours ? magnet_desktop : mimeapps_default(text, kMagnetMime);
      const std::string new_torrent = torrent_ours ? torrent_desktop : mimeapps_default(text, kTorrentMime);
      if (auto s = system_status(set_desktop_defaults(*desktop, new_magnet, new_torrent)); !s) return s;
    }
  }

  (void)reg.delete_value(kUser, torrent_ext_key() + "\\OpenWithProgids", kTorrentProgId);
  (void)reg.delete_tree(kUser, fmt::format("{}\\{}", kClasses, kMagnetProgId));
  (void)reg.delete_tree(kUser, fmt::format("{}\\{}", kClasses, kTorrentProgId));
  (void)reg.delete_tree(kUser, kCapabilities);
  // Reached only after the restoring steps succeeded, so a failure above keeps the backups for
  // another attempt. Once they are gone, the next registration takes a fresh backup.
  for (const char* name : {"BackupMagnet", "BackupTorrent", kBackupMagnetDesktop, kBackupTorrentDesktop})
    (void)reg.delete_value(kUser, kAppKey, name);
  (void)reg.delete_value(kUser, kRegisteredApps, kAppName);
  if (desktop) ::unlink((desktop->applications_dir / kDesktopFileName).c_str());

  // Inner keys come before the keys that contain them, so a parent emptied by this loop can be
  // removed in the same pass. A key that still has content, or whose content cannot be determined,
  // is left.
  for (const std::string& key : {torrent_ext_key() + "\\OpenWithProgids", torrent_ext_key(),
                                 std::string(kAppKey), std::string("Software\\ORVA")}) {
    if (!reg.open_key(kUser, key)) continue;
    auto content = reg.has_content(kUser, key);
    if (content && !*content) (void)reg.delete_key(kUser, key);
  }
  return {};
}

TorrentHandlerStatus torrent_handler_status(platform::Registry& reg,
                                            const std::optional<DesktopPlaces>& desktop) {
  TorrentHandlerStatus s;
  auto magnet = read_default_value(reg, kUser, magnet_command_key());
  // Any command with the switch counts, whatever program path it holds, so a registration made
  // from another folder is still recognised.
  s.magnet = magnet && magnet->find(kOpenSwitch) != std::string::npos;
  auto torrent = read_default_value(reg, kUser, torrent_ext_key());
  s.torrent = torrent && *torrent == kTorrentProgId;
  // On the desktop the program holds a type only while the desktop's own lookup ends at its entry.
  if (desktop) {
    // The lookup reads files and is skipped when the registry already says no. A lookup without a
    // result compares unequal and gives false.
    s.magnet = s.magnet && desktop_default_handler(*desktop, kMagnetMime) == kDesktopFileName;
    s.torrent = s.torrent && desktop_default_handler(*desktop, kTorrentMime) == kDesktopFileName;
  }
  return s;
}

}  // namespace kolv::app
