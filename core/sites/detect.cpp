/*
 * Lowers the parsed link's host and compares it with the listed domains, whole or as an ending
 * after a dot: m.vimeo.com matches, notvimeo.com does not.
 */
#include "core/sites/detect.hpp"

#include <string>

#include "common/text.hpp"
#include "core/url.hpp"

namespace kolv::core::sites {

bool is_video_site(std::string_view url) {
  auto u = Url::parse(url);
  if (!u) return false;
  const std::string host = ascii_lower(u->host());
  for (std::string_view d : VIDEO_SITE_DOMAINS) {
    if (host == d) return true;
    if (host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
        host[host.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace kolv::core::sites
