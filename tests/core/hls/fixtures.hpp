#pragma once
// HLS streams made by the real ffmpeg (and openssl) at test time, served from loopback.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fault_server.hpp"

namespace kolv::test {

// Runs a program (looked up on PATH) with the arguments; true when it exits with 0. Standard
// output is returned through `out` when given.
bool run_program(const std::vector<std::string>& argv, std::string* out = nullptr);

// A short test picture with a tone: ffmpeg's HLS muxer with the extra arguments, writing
// "index.m3u8" (or what the arguments name) into `dir`. `seconds` long, one-second segments.
bool make_hls(const std::filesystem::path& dir, int seconds, const std::vector<std::string>& extra);

// make_hls with a 16-byte key "key.bin" fetched by the relative URI "key.bin" and an explicit IV.
bool make_aes_hls(const std::filesystem::path& dir, int seconds);

// The same with the given 16-byte key and extra ffmpeg arguments; the IV is always kAesIv.
inline constexpr const char* kAesIv = "00112233445566778899aabbccddeeff";
bool make_aes_hls(const std::filesystem::path& dir, int seconds, const std::string& key,
                  const std::vector<std::string>& extra);

// A plain TS stream whose segments are then encrypted with openssl, each with the IV taken from its
// sequence number (from `first_sequence`), listed without IV.
bool make_sequence_iv_hls(const std::filesystem::path& dir, int seconds, unsigned first_sequence);

// A master playlist "master.m3u8" with two video variants (160x120, 96x72) and one audio rendition.
bool make_master_hls(const std::filesystem::path& dir, int seconds);

// A static file as a web server serves it: the bytes with an ETag that changes with them.
FaultRoute file_route(std::string bytes);

// Every file of `dir` as a route "/{prefix}/{name}" (file_route).
void serve_dir(FaultServer& server, const std::filesystem::path& dir, const std::string& prefix);

struct ProbeSummary {
  double duration = 0;
  int video = 0;
  int audio = 0;
};
// ffprobe's view of a media file.
ProbeSummary probe_media(const std::filesystem::path& file);

}  // namespace kolv::test
