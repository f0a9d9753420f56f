/*
 * Looks up a built-in page file by its exact, case-sensitive name.
 */
#include "web_assets.h"

namespace strandway::cli {

const WebAsset* FindWebAsset(std::string_view name) {
  for (size_t i = 0; i < kWebAssetCount; ++i) {
    if (kWebAssets[i].name == name) return &kWebAssets[i];
  }
  return nullptr;
}

}  // namespace strandway::cli
