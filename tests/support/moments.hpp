#pragma once
// The moments at which something else acts on a download's folder or entries, each forced at its
// exact point (the record's hooks, a server's answer, an ffmpeg that acts before it starts), never
// left to timing. Every engine's table answers every row: it runs the row, or says why the row
// cannot apply to it.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/owned.hpp"
#include "core/owned_hooks.hpp"
#include "tests/support/foreign_entries.hpp"

namespace kolv::test {

enum class Moment {
  FolderSwappedForLink,
  LinkInsideWorkFolder,
  OtherDownloadInsideWorkFolder,
  SwappedDuringMove,
  SwappedDuringDelete,
  KilledAfterCreate,
  KilledDuringRemoval,
};

struct MomentRow {
  Moment moment;
  const char* what;   // the moment
  const char* done;   // what is done to the folder or entry there
  const char* holds;  // what must hold afterwards
};

inline const std::vector<MomentRow>& moments() {
  static const std::vector<MomentRow> rows = {
      {Moment::FolderSwappedForLink, "the folder swapped for a link after the check",
       "the folder the download checked is moved away and a link to the user's folder put at its name",
       "the user's folder is as it was (nothing written, deleted or added); the download ends with its own "
       "bytes in the folder it checked, and names that file, or fails"},
      {Moment::LinkInsideWorkFolder, "a link put inside the work folder",
       "a link to the user's file is put at a name the download writes in its work folder",
       "the user's file is as it was; the download ends with its own bytes, at once or in the next run"},
      {Moment::OtherDownloadInsideWorkFolder, "another download's entry inside the work folder",
       "another download records a file of its own in the work folder as that folder is made",
       "the other download's file is as it was after the finish and the removals; the download ends with "
       "its own bytes"},
      {Moment::SwappedDuringMove, "an entry swapped during a move",
       "between the move's check and its rename (hook \"move\") the entry goes aside and a foreign entry "
       "takes its name",
       "the foreign entry stays where it was, as it was; the download does not end Completed with it"},
      {Moment::SwappedDuringDelete, "an entry swapped during a delete",
       "between a delete's check and its rename (hook \"remove\") the entry goes aside and a foreign entry "
       "takes its name",
       "the foreign entry stays where it was, as it was; nothing stays under a private name"},
      {Moment::KilledAfterCreate, "a kill right after the create",
       "the program is killed (as kill -9) right after the entry is made, before the record confirms it "
       "(hook \"made\")",
       "after the next start's settle no entry is left that the record does not name; the next run takes "
       "the name the killed one chose"},
      {Moment::KilledDuringRemoval, "a kill during a removal",
       "the program is killed while \"Remove with files\" has an entry at its private name (hook \"hidden\")",
       "the next start settles the record and goes on with the removal as it was asked (the download's row "
       "is gone by then): nothing of the download is left"},
  };
  return rows;
}

// One engine's answer to a row: how it runs it, or why the row cannot apply to it.
struct EngineRow {
  Moment moment;
  std::function<void()> run;  // none: the row cannot apply
  std::string skip{};         // why
};

inline EngineRow runs(Moment m, std::function<void()> run) { return {m, std::move(run), {}}; }
inline EngineRow skips(Moment m, std::string why) { return {m, {}, std::move(why)}; }

// Runs an engine's table: every row of the shared table must have its answer there.
inline void run_moments(const std::string& engine, const std::vector<EngineRow>& table) {
  for (const MomentRow& row : moments()) {
    auto of_row = [&](const EngineRow& r) { return r.moment == row.moment; };
    const auto n = std::count_if(table.begin(), table.end(), of_row);
    if (n != 1) {
      ADD_FAILURE() << engine << " answers \"" << row.what << "\" " << n << " times";
      continue;
    }
    const EngineRow& mine = *std::find_if(table.begin(), table.end(), of_row);
    if (!mine.run) {
      EXPECT_FALSE(mine.skip.empty()) << engine << " skips \"" << row.what << "\" without a reason";
      std::cout << "[ not run  ] " << engine << ", " << row.what << ": " << mine.skip << "\n";
      continue;
    }
    SCOPED_TRACE(fmt::format("{}: {} ({}; then {})", engine, row.what, row.done, row.holds));
    mine.run();
  }
}

// The path of `name` in the open folder `dir_fd`, through the descriptor (valid in this process).
inline std::filesystem::path through(int dir_fd, const std::string& name) {
  return fmt::format("/proc/self/fd/{}/{}", dir_fd, name);
}

// Moves the entry `name` of the open folder to `aside` in it, and makes the foreign entry there.
inline void swap_in(int dir_fd, const std::string& name, const std::string& aside, const ForeignEntry& f,
                    const std::filesystem::path& outside) {
  if (::renameat(dir_fd, name.c_str(), dir_fd, aside.c_str()) != 0)
    throw std::runtime_error("could not move " + name + " aside");
  f.make(through(dir_fd, name), outside);
}

// Moves the folder away and puts a link to `users` at its name.
inline void swap_for_link(const std::filesystem::path& folder, const std::filesystem::path& away,
                          const std::filesystem::path& users) {
  std::filesystem::rename(folder, away);
  std::filesystem::create_symlink(users, folder);
}

// A hook that acts once, at `moment` on the entry `name` (any name when empty).
inline void at_moment(const std::string& moment, const std::string& name,
                      std::function<void(int dir_fd, const std::string& name)> act) {
  core::test_hooks::at = [moment, name, act = std::move(act), done = false](
                             const char* now, int dir_fd, const std::string& entry) mutable {
    if (done || moment != now || (!name.empty() && entry != name)) return;
    done = true;
    act(dir_fd, entry);
  };
}

// Runs `work` in a child process that dies at once (as under kill -9) when the record reaches
// `moment` on the entry `name`. Succeeds when it died there. The child opens what it needs itself
// (a record opened before the fork is not carried into it).
inline ::testing::AssertionResult killed_at(const std::string& moment, const std::string& name,
                                            const std::function<void()>& work) {
  std::cout.flush();
  std::cerr.flush();
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "could not fork";
  if (child == 0) {
    // Threads of this process (a spawner, a server) are not in the child: a run that goes past
    // the moment may wait on them for ever, so the child ends by itself after a while.
    ::alarm(120);
    at_moment(moment, name, [](int, const std::string&) { ::_exit(9); });
    work();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "could not wait";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 9) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the run never reached \"" << moment << "\" at " << name
                                       << " (ended " << status << ")";
}

// The entries under `dir` (no link followed) that the record does not name, ext4's lost+found and
// `known` left out.
inline std::vector<std::string> not_recorded(const std::filesystem::path& dir, const core::OwnedFiles& owned,
                                             const std::vector<std::filesystem::path>& known = {}) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  auto entries = owned.entries();
  if (!entries) return {"<the record cannot be read>"};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    if (p.filename() == "lost+found" || std::find(known.begin(), known.end(), p) != known.end()) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    const bool recorded =
        std::any_of(entries->begin(), entries->end(), [&](const core::MadeEntry& e) { return e.path == p; });
    if (!recorded) out.push_back(fs::relative(p, dir).string());
    // What a recorded folder holds is its own download's working data.
    if (recorded && it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
  }
  return out;
}

// The names in `dir`, sorted; ext4's lost+found left out.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename() != "lost+found") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kolv::test
