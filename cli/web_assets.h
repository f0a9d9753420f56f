#pragma once

#include <cstddef>
#include <string_view>

namespace strandway::cli {

// A file of the web page (cli/web/), built into the program.
struct WebAsset {
  std::string_view name;  // "index.html", "app.js"
  std::string_view content_type;
  std::string_view body;
};

// The built-in file `name`; nothing when there is none.
const WebAsset* FindWebAsset(std::string_view name);

// Defined by the source generated from cli/web/ (see embed_web_assets.cmake).
extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

}  // namespace strandway::cli
