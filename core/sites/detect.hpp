#pragma once
// Which links are pages of video sites: the links the dispatcher hands to yt-dlp.
#include <array>
#include <string_view>

namespace kolv::core::sites {

// Ten video-site domains (the main site with its short-link and embedding domains, seven more),
// twelve of social networks, one live-streaming site and one audio-streaming site.
inline constexpr std::array<std::string_view, 24> VIDEO_SITE_DOMAINS = {
    "youtube.com",   "youtu.be",      "youtube-nocookie.com", "vimeo.com",     "dailymotion.com",
    "bilibili.com",  "rumble.com",    "odysee.com",           "streamable.com", "nicovideo.jp",
    "facebook.com",  "fb.watch",      "x.com",                "twitter.com",   "instagram.com",
    "tiktok.com",    "reddit.com",    "linkedin.com",         "pinterest.com", "tumblr.com",
    "vk.com",        "snapchat.com",  "twitch.tv",            "soundcloud.com",
};

// True when the link parses as an address whose host (ASCII lower case) is a listed domain or a
// sub-domain of one at any depth. Never fails: an unparsable link is no video site.
bool is_video_site(std::string_view url);

}  // namespace kolv::core::sites
