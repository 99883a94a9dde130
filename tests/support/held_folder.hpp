#pragma once
// A test names the folder it makes or moves an entry in by its path: the folder is held first, as a
// download holds its folder (OwnedFiles::download_folder), and the entry made or moved through it.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "core/owned.hpp"

namespace kolv::test {

// The download's folder at `dir`, held as the download holds it before it makes anything there; a
// test that cannot hold it fails (and gets a folder that holds nothing).
inline core::HeldFolder download_folder_at(const core::OwnedFiles& owned, const std::filesystem::path& dir) {
  auto held = owned.download_folder(dir);
  EXPECT_TRUE(held) << (held ? std::string() : chain_text(held.error()));
  return held ? std::move(*held) : core::HeldFolder{};
}

inline Result<core::MadeHandle> make_file_at(core::OwnedFiles& owned, const std::filesystem::path& dir,
                                            const core::NameAt& name_at, const std::string& role,
                                            core::EntryUse use = core::EntryUse::Work, const std::string& tag = {}) {
  auto held = owned.download_folder(dir);
  if (!held) return fail(std::move(held.error()));
  return owned.make_file(*held, name_at, role, use, tag);
}

inline Result<core::MadeHandle> make_folder_at(core::OwnedFiles& owned, const std::filesystem::path& dir,
                                              const core::NameAt& name_at, const std::string& role,
                                              core::EntryKind kind = core::EntryKind::WorkFolder,
                                              core::EntryUse use = core::EntryUse::Work, const std::string& tag = {}) {
  auto held = owned.download_folder(dir);
  if (!held) return fail(std::move(held.error()));
  return owned.make_folder(*held, name_at, role, kind, use, tag);
}

inline Result<std::filesystem::path> move_own_to(core::OwnedFiles& owned, const core::MadeHandle& h,
                                                 const std::filesystem::path& dir, const core::NameAt& name_at,
                                                 const std::string& role, core::EntryUse use = core::EntryUse::Result,
                                                 const std::function<Status()>& along = {}) {
  auto held = owned.download_folder(dir);
  if (!held) return fail(std::move(held.error()));
  return owned.move_own(h, *held, name_at, role, use, along);
}

}  // namespace kolv::test
