#pragma once
// Which stream the stored segments of an HLS work folder belong to. The folder is named after the
// finished file only, so two different streams with the same name (many links end in index.m3u8)
// would otherwise share their stored segments; a small record in the folder tells them apart.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace kolv::core {

// The record's file name inside the work folder.
inline constexpr const char* kWorkFolderRecord = "stream.json";

struct WorkFolderOwner {
  std::string stream;                // the playlist address the job was given
  std::string video;                 // the media playlist of the video rendition
  std::optional<std::string> audio;  // the media playlist of the separate audio rendition
  bool live = false;                 // a playlist without end mark: positions move between fetches
};

// Compact JSON with the keys stream, video, audio (null without one), live, in that order.
std::string work_folder_record(const WorkFolderOwner& owner);

// Makes the work folder ready for the owner's segments and says whether its stored segments were
// kept. They are kept only when the folder's record is exactly the owner's and the stream is not
// live (a live playlist's positions shift, so its segments are always fetched anew). Otherwise the
// rendition folders "v" and "a" are removed first and the record is then written atomically, so a
// record never vouches for segments it did not see stored. Nothing outside the folder is touched.
Result<bool> claim_work_folder(const std::filesystem::path& work, const WorkFolderOwner& owner);

}  // namespace kolv::core
