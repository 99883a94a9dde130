#pragma once
// The page's three files, stored inside the program at build time.
#include <optional>
#include <string_view>

namespace kolv::app {

struct PageAsset {
  std::string_view bytes;
  std::string_view mime;
};

// The asset at `path` ("index.html", "assets/app.js", "assets/style.css"; "" means index.html), or none.
std::optional<PageAsset> find_page_asset(std::string_view path);

}  // namespace kolv::app
