#include "core/sites/detect.hpp"

#include <string>

#include "core/url.hpp"

namespace kolv::core::sites {

bool is_video_site(std::string_view url) {
  auto u = Url::parse(url);
  if (!u) return false;
  std::string host = u->host();
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view d : VIDEO_SITE_DOMAINS) {
    if (host == d) return true;
    if (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
        host[host.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace kolv::core::sites
